# Writes a C++ source that holds a PEM bundle as the relay's built-in trust
# anchors. Run as: cmake -DBUNDLE=<pem file> -DOUT=<cpp file> -P <this file>
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "CA bundle not found: ${BUNDLE} (install ca-certificates)")
endif()
file(READ "${BUNDLE}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "no certificate in ${BUNDLE}")
endif()
if(pem MATCHES "\\)bwpem\"")
  message(FATAL_ERROR "${BUNDLE} holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${BUNDLE}; do not edit.\n"
  "#include \"transport/relay/relay_trust_anchors.h\"\n\n"
  "namespace bw {\n\n"
  "std::string_view relay_builtin_trust_anchors() {\n"
  "  static constexpr char pem[] = R\"bwpem(${pem})bwpem\";\n"
  "  return std::string_view(pem, sizeof pem - 1);\n"
  "}\n\n"
  "}  // namespace bw\n")
file(RENAME "${OUT}.tmp" "${OUT}")
