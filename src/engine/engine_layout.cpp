/*
 * Turns the settings' machines into a map of canvas rectangles, refusing any record that breaks a
 * rule, and answers which machine lies past an edge of another and where the pointer enters it.
 * build_engine_layout checks each machine in input order against those already accepted.
 * placement_rect gives the one rectangle that the overlap test and the crossing search both use.
 * edge_crossing_target turns a ratio along one machine's edge into a canvas point, finds the
 * machine whose facing side lies on that edge line at that point, and maps the point into that
 * machine's pixels.
 */
#include "engine/engine_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport/os_kind.h"

namespace bw {

namespace {

// Canvas comparisons tolerate this much, so rectangles that touch exactly
// (within rounding of the page's arithmetic) neither overlap nor miss.
constexpr double EPS = 1e-6;

// Clamp to [0, 1]; NaN gives 0, so no NaN leaves the geometry.
double clamp01(double v) {
  // Written as !(v > 0) so that NaN, zero and negatives all land here: clamp01(-0.2) = 0 and
  // clamp01(1.7) = 1.
  if (!(v > 0)) return 0;
  return v < 1 ? v : 1;
}

// A zero resolution counts as one pixel, so the last pixel index res - 1 is 0 and never -1.
double pixels(std::uint32_t res) { return res == 0 ? 1.0 : static_cast<double>(res); }

bool overlaps(const CanvasRect& a, const CanvasRect& b) {
  // Each far side is pulled in by EPS, so a = [0, 10] and b = [10, 20] do not overlap: 10 < 10 -
  // 1e-6 fails.
  return a.x < b.x + b.width - EPS && b.x < a.x + a.width - EPS && a.y < b.y + b.height - EPS &&
         b.y < a.y + a.height - EPS;
}

bool horizontal_edge(Edge edge) { return edge == Edge::TopEdge || edge == Edge::BottomEdge; }

}  // namespace

Edge opposite_edge(Edge edge) {
  switch (edge) {
    case Edge::LeftEdge: return Edge::RightEdge;
    case Edge::RightEdge: return Edge::LeftEdge;
    case Edge::TopEdge: return Edge::BottomEdge;
    case Edge::BottomEdge: return Edge::TopEdge;
  }
  // Reached only for a value outside the four enumerators, since every named case returns.
  return Edge::LeftEdge;
}

CanvasRect placement_rect(const MachinePlacement& p) {
  if (p.has_size) return {p.x, p.y, p.w, p.h};
  // Without a canvas size the screen is scaled down by ten: 1920 x 1080 pixels gives 192 x 108
  // canvas units.
  return {p.x, p.y, p.res_w / 10.0, p.res_h / 10.0};
}

Result<EngineLayout> build_engine_layout(const std::vector<Machine>& machines, const std::string& self_id) {
  EngineLayout layout;
  for (const Machine& m : machines) {
    if (m.id != self_id && !m.on_canvas) continue;

    auto os = parse_peer_os(m.os);
    if (!os) return std::unexpected(os.error());

    bool controlled;
    if (m.role == "controller") {
      controlled = false;
    } else if (m.role == "controlled") {
      controlled = true;
    } else {
      return fail(ErrorKind::InvalidInput, "unknown role '" + m.role + "'");
    }

    MachinePlacement p;
    // An infinite canvas size (JSON can spell one) would turn every span
    // computation into inf - inf; it counts as not set.
    p.has_size = m.w > 0 && m.h > 0 && std::isfinite(m.w) && std::isfinite(m.h);
    if (p.has_size) {
      p.w = m.w;
      p.h = m.h;
    }
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) return fail(ErrorKind::InvalidInput, "position must be finite");
    p.x = m.x;
    p.y = m.y;
    p.id = m.id;
    p.name = m.name;
    p.res_w = m.resolution.width;
    p.res_h = m.resolution.height;
    p.controlled = controlled;
    p.os = *os;

    // A repeated id is reported by name here, because emplace would silently keep the first
    // record.
    if (layout.contains(m.id)) return fail(ErrorKind::InvalidInput, "duplicate machine id " + m.id);
    // At most one controller: a second one fails, naming the controller that came earlier in input
    // order.
    if (!controlled) {
      for (const auto& [id, other] : layout) {
        if (!other.controlled) return fail(ErrorKind::InvalidInput, "controller already exists, not " + id);
      }
    }
    const CanvasRect rect = placement_rect(p);
    // Each new rectangle is compared only with the earlier ones, so every pair is checked once and
    // the error names the earlier machine.
    for (const auto& [id, other] : layout) {
      if (overlaps(rect, placement_rect(other))) {
        return fail(ErrorKind::InvalidInput, "placement overlaps machine " + id);
      }
    }
    layout.emplace(m.id, std::move(p));
  }
  return layout;
}

std::optional<CanvasRect> machine_rect(const EngineLayout& layout, const std::string& id) {
  auto it = layout.find(id);
  if (it == layout.end()) return std::nullopt;
  return placement_rect(it->second);
}

PointerPos machine_placement(const EngineLayout& layout, const std::string& id) {
  auto it = layout.find(id);
  if (it == layout.end()) return {1, 1};
  return {pixels(it->second.res_w), pixels(it->second.res_h)};
}

std::optional<CrossingTarget> edge_crossing_target(const EngineLayout& layout, const std::string& from, Edge edge,
                                                   bool block_corners, double ratio, double corner_margin) {
  const double t = clamp01(ratio);
  // The corner test runs on the clamped ratio: with margin 0.05, a ratio of 0.97 is refused.
  if (block_corners && (t < corner_margin || t > 1 - corner_margin)) return std::nullopt;

  const auto a = machine_rect(layout, from);
  if (!a) return std::nullopt;

  const bool along_x = horizontal_edge(edge);
  const double a_start = along_x ? a->x : a->y;
  const double a_len = along_x ? a->width : a->height;
  // p is the crossing point's canvas coordinate along the edge: the top edge of a machine at x =
  // 0, width 192, at ratio 0.5 gives p = 96.
  const double p = a_start + t * a_len;

  // Machines are visited in id order, and the first one whose facing side lies on the edge line
  // and spans p decides the result.
  for (const auto& [id, placement] : layout) {
    if (id == from) continue;
    const CanvasRect b = placement_rect(placement);
    double distance = std::numeric_limits<double>::quiet_NaN();
    switch (edge) {
      // A distance of zero means b's facing side lies on a's edge; for the left edge, that is b's
      // right side at a.x.
      case Edge::LeftEdge: distance = b.x + b.width - a->x; break;
      case Edge::RightEdge: distance = b.x - (a->x + a->width); break;
      case Edge::TopEdge: distance = b.y + b.height - a->y; break;
      case Edge::BottomEdge: distance = b.y - (a->y + a->height); break;
    }
    // Written so that a NaN distance or span skips the machine.
    if (!(std::fabs(distance) <= EPS)) continue;
    const double b_start = along_x ? b.x : b.y;
    const double b_len = along_x ? b.width : b.height;
    const double b_end = b_start + b_len;
    if (!(p >= b_start - EPS && p <= b_end + EPS)) continue;

    const double overlap = std::min(a_start + a_len, b_end) - std::max(a_start, b_start);
    // A machine that touches only at a corner ends the search with none; no later machine is
    // tried.
    if (!(overlap > EPS)) return std::nullopt;

    // r is the position along b's own edge: b starting at 50 with length 100 and p = 96 gives r =
    // 0.46, and with 1080 rows y = 0.46 * 1079.
    const double r = clamp01((p - b_start) / b_len);
    // w1 and h1 are the last pixel indices, so an entry point never falls off the screen.
    const double w1 = pixels(placement.res_w) - 1;
    const double h1 = pixels(placement.res_h) - 1;
    CrossingTarget target{id, 0, 0, r, opposite_edge(edge)};
    switch (edge) {
      // Leaving a machine by its left edge enters the target on its right side, in its last
      // column.
      case Edge::LeftEdge: target.x = w1; target.y = r * h1; break;
      case Edge::RightEdge: target.x = 0; target.y = r * h1; break;
      case Edge::TopEdge: target.x = r * w1; target.y = h1; break;
      case Edge::BottomEdge: target.x = r * w1; target.y = 0; break;
    }
    return target;
  }
  return std::nullopt;
}

}  // namespace bw
