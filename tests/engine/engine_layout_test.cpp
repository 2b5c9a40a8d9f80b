/*
 * Tests that build_engine_layout turns a list of Machine records into an id-ordered placement map,
 * or refuses it with the first rule a machine breaks. They also test that edge_crossing_target
 * maps a point on one edge of the local machine to the pixel where the pointer enters the machine
 * beyond. The helpers machine and sized build the inputs. Each test builds a layout first, then
 * queries it through machine_rect, machine_placement and edge_crossing_target. The expected
 * rectangles show that a machine without a usable explicit size takes a tenth of its resolution on
 * the canvas, so 1920x1080 pixels become 192 x 108 canvas units.
 */
#include "engine/engine_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bw {
namespace {

// Non-finite values that a position must be refused for and a size must fall back from.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a machine on the canvas with os "macos" and no explicit size, so each case changes only
// the field under test; role defaults to "controlled".
Machine machine(std::string id, double x, double y, std::uint32_t rw, std::uint32_t rh, std::string role = "controlled") {
  Machine m;
  m.id = std::move(id);
  m.name = m.id + "-name";
  m.os = "macos";
  m.role = std::move(role);
  m.resolution = {rw, rh};
  m.x = x;
  m.y = y;
  return m;
}

// Returns the copy with an explicit canvas size, which counts only when both sides are positive
// and finite (see the size test below).
Machine sized(Machine m, double w, double h) {
  m.w = w;
  m.h = h;
  return m;
}

TEST(BuildEngineLayout, RefusesTheFirstMachineThatBreaksARule) {
  // Bends one field of a copy that the machine helper has no parameter for.
  auto with = [](Machine m, auto change) {
    change(m);
    return m;
  };
  const Machine mac = machine("mac", 0, 0, 1920, 1080, "controller");
  struct Case {
    const char* name;
    std::vector<Machine> machines;
    std::string want;
  };
  // Each case breaks one rule and expects the exact error text; where two rules break in one
  // machine, the text shows which check runs first. Placing pc at 191 against mac's width of 192
  // overlaps by one unit.
  const Case cases[] = {
      {"os text is matched exactly", {mac, with(machine("pc", 192, 0, 1920, 1080), [](Machine& m) { m.os = "MacOS"; })},
       "unknown os 'MacOS'"},
      {"unknown role", {mac, machine("pc", 192, 0, 1920, 1080, "boss")}, "unknown role 'boss'"},
      {"os is checked before role",
       {with(machine("pc", 0, 0, 10, 10, "boss"), [](Machine& m) { m.os = "bsd"; })},
       "unknown os 'bsd'"},
      {"x not a number", {mac, machine("pc", NaN, 0, 1920, 1080)}, "position must be finite"},
      {"y infinite", {mac, machine("pc", 192, -INF, 1920, 1080)}, "position must be finite"},
      {"duplicate id", {mac, machine("pc", 192, 0, 1920, 1080), machine("pc", 500, 0, 1920, 1080)},
       "duplicate machine id pc"},
      {"second controller names the first", {mac, machine("imac", 192, 0, 1920, 1080, "controller")},
       "controller already exists, not mac"},
      {"overlap by one canvas unit", {mac, machine("pc", 191, 0, 1920, 1080)}, "placement overlaps machine mac"},
      {"overlap of an explicit size", {mac, sized(machine("pc", 100, 50, 1920, 1080), 10, 10)},
       "placement overlaps machine mac"},
      {"local machine is checked even off the canvas",
       {with(mac, [](Machine& m) {
         // Other machines off the canvas are skipped, but the machine whose id is the local id is
         // still validated.
         m.on_canvas = false;
         m.role = "viewer";
       })},
       "unknown role 'viewer'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses "mac" as the local id, and every rule reports ErrorKind::InvalidInput.
    auto layout = build_engine_layout(c.machines, "mac");
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), (Error{ErrorKind::InvalidInput, c.want}));
  }
}

// Machine x spans canvas x 50 to 150, so it overlaps both b (0 to 100) and c (100 to 200); the
// error names only one of them.
TEST(BuildEngineLayout, OverlapNamesTheFirstMachineInIdOrder) {
  // "c" is listed first, but layout order is id order, so "b" is named.
  const std::vector<Machine> machines = {machine("c", 100, 0, 1000, 1000), machine("b", 0, 0, 1000, 1000),
                                         sized(machine("x", 50, 50, 10, 10), 100, 10)};
  auto layout = build_engine_layout(machines, "b");
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().text, "placement overlaps machine b");
}

TEST(BuildEngineLayout, BuildsTouchingMachinesAndSkipsThoseOffTheCanvas) {
  // A machine off the canvas is left out of the result without its os or role being checked.
  Machine off = machine("zz", 0, 0, 1920, 1080, "weird role");
  off.os = "plan9";  // never looked at: not on the canvas
  off.on_canvas = false;
  const std::vector<Machine> machines = {
      machine("mac", 0, 0, 1920, 1080, "controller"),
      sized(machine("pc", 192, 0, 2560, 1440), 192, 108),  // shares the right edge
      machine("lo", 0, 108, 1920, 1080),                    // shares the bottom edge
      off,
  };
  auto layout = build_engine_layout(machines, "mac");
  ASSERT_TRUE(layout.has_value()) << layout.error().text;
  // Three of the four remain because zz is off the canvas; pc and lo share edges with mac without
  // overlapping it, which the build accepts.
  ASSERT_EQ(layout->size(), 3u);
  EXPECT_EQ(layout->begin()->first, "lo");  // id order

  const MachinePlacement& mac = layout->at("mac");
  EXPECT_FALSE(mac.has_size);
  // controlled is false for the "controller" role and true for the default "controlled" role.
  EXPECT_FALSE(mac.controlled);
  EXPECT_EQ(mac.os, OsKind::Macos);
  EXPECT_EQ(mac.name, "mac-name");
  // With no explicit size, mac takes a tenth of 1920x1080; pc keeps its explicit 192 x 108 even
  // though its resolution is 2560x1440.
  EXPECT_EQ(machine_rect(*layout, "mac"), (CanvasRect{0, 0, 192, 108}));
  EXPECT_EQ(machine_rect(*layout, "pc"), (CanvasRect{192, 0, 192, 108}));
  EXPECT_TRUE(layout->at("pc").controlled);
  EXPECT_EQ(machine_rect(*layout, "zz"), std::nullopt);
  // machine_placement reports the pixel resolution, not the canvas size.
  EXPECT_EQ(machine_placement(*layout, "pc"), (PointerPos{2560, 1440}));
}

TEST(BuildEngineLayout, CanvasSizeCountsOnlyWhenBothSidesArePositiveAndFinite) {
  struct Case {
    double w, h;
    CanvasRect want;
  };
  // The fallback 192 x 108 is used whenever either side is zero, negative, infinite or NaN; the
  // position 10, 20 stays as given.
  const Case cases[] = {
      {300, 200, {10, 20, 300, 200}},
      {300, 0, {10, 20, 192, 108}},
      {-5, 200, {10, 20, 192, 108}},
      {INF, 200, {10, 20, 192, 108}},  // JSON can spell an infinity; it must not reach the geometry
      {300, NaN, {10, 20, 192, 108}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    auto layout = build_engine_layout({sized(machine("mac", 10, 20, 1920, 1080), c.w, c.h)}, "mac");
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(machine_rect(*layout, "mac"), c.want);
  }
}

TEST(MachinePlacement, AScreenOfUnknownSizeCountsAsOnePixel) {
  // A 0x0 resolution gives a zero-size rectangle, so two machines at the origin still build.
  // machine_placement then raises each zero side to 1, so 0x768 becomes 1x768.
  auto layout = build_engine_layout({machine("mac", 0, 0, 0, 0, "controller"), machine("pc", 0, 0, 0, 768)}, "mac");
  ASSERT_TRUE(layout.has_value()) << layout.error().text;  // zero-size rectangles overlap nothing
  EXPECT_EQ(machine_placement(*layout, "mac"), (PointerPos{1, 1}));
  EXPECT_EQ(machine_placement(*layout, "pc"), (PointerPos{1, 768}));
}

// The local machine "mac" at (0, 0), 1920x1080 pixels, no canvas size (192 x
// 108), with one machine on each side.
class Crossing : public testing::Test {
 protected:
  // Each neighbour shares one whole side of mac's 192 x 108 rectangle, so every edge of mac has a
  // target.
  void SetUp() override {
    auto built = build_engine_layout(
        {
            machine("mac", 0, 0, 1920, 1080, "controller"),
            sized(machine("right", 192, 0, 2560, 1440), 192, 108),
            machine("left", -100, 0, 1000, 1080),  // 100 x 108
            machine("top", 0, -50, 1920, 500),     // 192 x 50
            machine("bottom", 0, 108, 1920, 1080),
        },
        "mac");
    ASSERT_TRUE(built.has_value()) << built.error().text;
    layout = *built;
  }
  EngineLayout layout;
};

TEST_F(Crossing, EachEdgeEntersTheMachineBeyondAtTheMatchingPoint) {
  struct Case {
    Edge edge;
    CrossingTarget want;
  };
  // Along the edge, the entry point is the ratio times the peer's pixel extent less one: 0.5 x
  // (1440 - 1) = 719.5 on the right. Across the edge it is 0 or the far pixel, such as 999 for the
  // 1000-wide left machine. The entry edge is always the opposite side.
  const Case cases[] = {
      {Edge::RightEdge, {"right", 0, 719.5, 0.5, Edge::LeftEdge}},
      {Edge::LeftEdge, {"left", 999, 539.5, 0.5, Edge::RightEdge}},
      {Edge::TopEdge, {"top", 959.5, 499, 0.5, Edge::BottomEdge}},
      {Edge::BottomEdge, {"bottom", 959.5, 0, 0.5, Edge::TopEdge}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.machine_id);
    EXPECT_EQ(edge_crossing_target(layout, "mac", c.edge, true, 0.5, 0.02), c.want);
  }
}

TEST_F(Crossing, CornerMarginRefusesOnlyWithBlockCorners) {
  struct Case {
    double ratio;
    bool block;
    bool crosses;
  };
  // With block on and a margin of 0.02, a ratio within 0.02 of either end is refused (0.019 and
  // 0.985 here), while 0.02 itself crosses. Without block, every ratio crosses, even -3.
  const Case cases[] = {
      {0.019, true, false}, {0.02, true, true},  {0.975, true, true}, {0.985, true, false},
      {0.0, false, true},   {1.0, false, true},  {-3, false, true},   {0.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " block " << c.block);
    auto target = edge_crossing_target(layout, "mac", Edge::RightEdge, c.block, c.ratio, 0.02);
    EXPECT_EQ(target.has_value(), c.crosses);
  }
  // Ratios outside 0..1 are clamped onto the edge.
  EXPECT_EQ(edge_crossing_target(layout, "mac", Edge::RightEdge, false, -3, 0.02)->y, 0);
  EXPECT_EQ(edge_crossing_target(layout, "mac", Edge::RightEdge, false, 7, 0.02)->y, 1439);
  // NaN lands on the start of the edge, pixel 0, the same as -3.
  EXPECT_EQ(edge_crossing_target(layout, "mac", Edge::RightEdge, false, NaN, 0.02)->y, 0);
}

TEST_F(Crossing, NothingFromAnUnknownMachine) {
  EXPECT_EQ(edge_crossing_target(layout, "ghost", Edge::RightEdge, false, 0.5, 0.02), std::nullopt);
}

TEST(CrossingGeometry, EdgeLineMustMatchWithinAMillionth) {
  // The peer's left side must lie within 1e-6 canvas units of mac's right edge at 192. Gaps of 0.5
  // and 1e-5 miss, 1e-7 on either side hits, and the build accepts the -1e-7 overlap.
  for (double gap : {0.5, 1e-5, 1e-7, -1e-7}) {
    SCOPED_TRACE(gap);
    auto layout = build_engine_layout(
        {machine("mac", 0, 0, 1920, 1080, "controller"), machine("pc", 192 + gap, 0, 1920, 1080)}, "mac");
    ASSERT_TRUE(layout.has_value()) << layout.error().text;
    const bool within = std::fabs(gap) <= 1e-6;
    EXPECT_EQ(edge_crossing_target(*layout, "mac", Edge::RightEdge, true, 0.5, 0.02).has_value(), within);
  }
}

TEST(CrossingGeometry, PeerAlongPartOfTheEdgeIsReachedOnlyWithinItsSpan) {
  // The peer touches the lower quarter of the local right edge: canvas y 81 to 108.
  auto layout = build_engine_layout(
      {machine("mac", 0, 0, 1920, 1080, "controller"), sized(machine("pc", 192, 81, 1000, 1001), 50, 27)}, "mac");
  ASSERT_TRUE(layout.has_value());
  // Ratio 0.5 is canvas y 54 and 0.74 is y 79.92, both above the peer's start at 81.
  EXPECT_EQ(edge_crossing_target(*layout, "mac", Edge::RightEdge, true, 0.5, 0.02), std::nullopt);
  EXPECT_EQ(edge_crossing_target(*layout, "mac", Edge::RightEdge, true, 0.74, 0.02), std::nullopt);
  auto at = edge_crossing_target(*layout, "mac", Edge::RightEdge, true, 0.8, 0.02);
  ASSERT_TRUE(at.has_value());
  EXPECT_NEAR(at->ratio, 0.2, 1e-12);  // canvas y 86.4 is a fifth into the peer's 27
  // A fifth of the peer's last pixel row: 0.2 x (1001 - 1) = 200.
  EXPECT_NEAR(at->y, 200, 1e-9);
  EXPECT_EQ(at->x, 0);
}

TEST(CrossingGeometry, AMachineTouchingOnlyAtACornerEndsTheWalk) {
  const Machine mac = machine("mac", 0, 0, 1920, 1080, "controller");
  // The machine named beside covers mac's whole right edge, so at ratio 1.0 it is the target
  // unless the walk stops at another machine first.
  const Machine beside = sized(machine("z-beside", 192, 0, 1000, 1000), 100, 108);
  const Machine corner = sized(machine("a-corner", 192, 108, 1000, 1000), 100, 100);

  auto without = build_engine_layout({mac, beside}, "mac");
  ASSERT_TRUE(without.has_value());
  auto reached = edge_crossing_target(*without, "mac", Edge::RightEdge, false, 1.0, 0.02);
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->machine_id, "z-beside");

  // "a-corner" comes first in id order, passes the point test at the corner,
  // shares no length of the edge: no target, and the walk does not go on.
  auto with = build_engine_layout({mac, beside, corner}, "mac");
  ASSERT_TRUE(with.has_value()) << with.error().text;
  EXPECT_EQ(edge_crossing_target(*with, "mac", Edge::RightEdge, false, 1.0, 0.02), std::nullopt);
}

TEST(CrossingGeometry, ExtremeCanvasNumbersGiveFiniteEntryPoints) {
  // 1.5e308 plus a width of 1e308 exceeds the largest finite double, so the first layout's
  // far-edge sums are infinite; the second layout puts mac's right edge exactly at 0 with sides of
  // 1e308.
  const double big = 1e308;
  const std::vector<std::vector<Machine>> layouts = {
      {sized(machine("mac", 1.5 * big, 0, 1920, 1080, "controller"), big, 100),
       sized(machine("pc", 1.5 * big, -100, 1920, 1080), big, 100)},
      {sized(machine("mac", -big, 0, 1920, 1080, "controller"), big, big), sized(machine("pc", 0, 0, 1920, 1080), big, big)},
  };
  for (const auto& machines : layouts) {
    auto layout = build_engine_layout(machines, "mac");
    ASSERT_TRUE(layout.has_value()) << layout.error().text;
    int found = 0;
    for (Edge edge : {Edge::LeftEdge, Edge::RightEdge, Edge::TopEdge, Edge::BottomEdge}) {
      for (double ratio : {0.0, 0.5, 1.0}) {
        auto target = edge_crossing_target(*layout, "mac", edge, false, ratio, 0.02);
        if (!target) continue;
        ++found;
        EXPECT_TRUE(std::isfinite(target->x) && std::isfinite(target->y));
        // Every entry point found must be a finite pixel inside pc's 1920x1080 resolution.
        EXPECT_TRUE(target->x >= 0 && target->x <= 1919 && target->y >= 0 && target->y <= 1079);
      }
    }
    // At least one edge and ratio must reach pc, so the bounds checks above are not vacuous.
    EXPECT_GT(found, 0);
  }
}

}  // namespace
}  // namespace bw
