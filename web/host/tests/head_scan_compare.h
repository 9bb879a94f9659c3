// What Beast's request parser makes of bytes the quick head reader read:
// empty when both give webgated the same request (its fields as the
// connection's field table holds them), else how they differ.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "web/host/exchange.h"
#include "web/host/head_scan.h"

namespace webgated::test {

inline std::string CompareWithParser(std::string_view bytes, const QuickHead& head) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return "the parser refused it: " + ec.message();
  if (!parser.is_header_done()) return "the parser wants more";
  if (used != head.length) return "lengths " + std::to_string(used) + " and " + std::to_string(head.length);
  if (!parser.is_done()) return "the parser expects a body";
  const auto& m = parser.get();
  if (std::string_view(m.method_string().data(), m.method_string().size()) != head.method) return "methods";
  if (std::string_view(m.target().data(), m.target().size()) != head.target) return "targets";
  if (m.version() != head.version) return "versions";
  if (m.keep_alive() != head.keep_alive) return "keep-alive";
  // Beast keeps a repeated name's fields together; the table joins them
  // under the name's first place either way.
  FieldTable parsed, quick;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    parsed.Add(name, std::string_view(f.value().data(), f.value().size()));
  }
  for (size_t i = 0; i < head.count; ++i) quick.Add(head.names[i], head.values[i]);
  if (parsed.size() != quick.size()) return "field counts";
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].name != quick[i].name || parsed[i].value != quick[i].value) return "field " + parsed[i].name;
  }
  return {};
}

}  // namespace webgated::test
