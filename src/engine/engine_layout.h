// The controller's view of the layout canvas: every machine on it as a
// rectangle in canvas units (right and down grow) with its screen size in
// pixels, and the geometry that says which machine lies beyond an edge of
// another and where the pointer enters it.
//
// Plain data and pure functions. The session loop builds a layout before each
// attempt; the pump's crossing state keeps its own copy. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "transport/peer_message.h"

namespace bw {

enum class Edge : std::uint8_t { LeftEdge = 0, RightEdge = 1, TopEdge = 2, BottomEdge = 3 };

// The edge on the other side of a crossing (left <-> right, top <-> bottom).
Edge opposite_edge(Edge edge);

struct PointerPos {
  double x = 0, y = 0;
  bool operator==(const PointerPos&) const = default;
};

struct CanvasRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CanvasRect&) const = default;
};

// One machine on the canvas.
struct MachinePlacement {
  bool has_size = false;  // the record's w and h were both finite and > 0
  double w = 0, h = 0;    // canvas size when has_size, else 0
  std::string id, name;
  std::uint32_t res_w = 0, res_h = 0;  // screen size in pixels
  bool controlled = true;              // false for role "controller"
  OsKind os = OsKind::Macos;
  double x = 0, y = 0;  // canvas position of the top-left corner
  bool operator==(const MachinePlacement&) const = default;
};

// Machines by id, in byte-wise id order ("layout order").
using EngineLayout = std::map<std::string, MachinePlacement>;

// The canvas rectangle: (x, y, w, h) when has_size, else (x, y, res_w / 10,
// res_h / 10).
CanvasRect placement_rect(const MachinePlacement& placement);

// Builds the layout from the settings' machines: the local machine (self_id)
// always, every other machine only while on the canvas. Fails (InvalidInput)
// on the first machine that breaks a rule, with one of the texts
// "unknown os '<text>'", "unknown role '<role>'", "position must be finite",
// "duplicate machine id <id>", "controller already exists, not <id>",
// "placement overlaps machine <id>". Rectangles that only share an edge do not
// overlap. A canvas size that is not finite counts as not set.
Result<EngineLayout> build_engine_layout(const std::vector<Machine>& machines, const std::string& self_id);

// The machine's rectangle, or none when the id is not in the layout.
std::optional<CanvasRect> machine_rect(const EngineLayout& layout, const std::string& id);

// The machine's pixel size (res_w, res_h), each at least 1: a screen of
// unknown size (0) counts as one pixel, so positions clamped to res - 1 stay
// on the screen. (1, 1) for an id not in the layout.
PointerPos machine_placement(const EngineLayout& layout, const std::string& id);

struct CrossingTarget {
  std::string machine_id;
  double x = 0, y = 0;  // entry point in the target's pixels
  double ratio = 0;     // along the target's edge, 0..1
  Edge entry_edge = Edge::LeftEdge;
  bool operator==(const CrossingTarget&) const = default;
};

// The machine beyond `edge` of machine `from` at `ratio` (0..1 along the
// edge), and where the pointer enters it. None when `from` is not in the
// layout, when block_corners refuses a point within `corner_margin` of either
// end of the edge, when no machine's facing side lies on the edge line (within
// 1e-6) at that point, or when the first such machine shares no more than
// 1e-6 of the edge.
std::optional<CrossingTarget> edge_crossing_target(const EngineLayout& layout, const std::string& from, Edge edge,
                                                   bool block_corners, double ratio, double corner_margin);

}  // namespace bw
