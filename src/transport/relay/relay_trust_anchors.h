// The public root certificates a wss relay's chain is checked against: the
// build machine's CA bundle, embedded in the program at build time (PEM
// text, one certificate after another), so the program trusts the same
// anchors wherever it runs and never reads a trust store at run time.
//
// Any thread; the text is static.
#pragma once

#include <string_view>

namespace bw {

std::string_view relay_builtin_trust_anchors();

}  // namespace bw
