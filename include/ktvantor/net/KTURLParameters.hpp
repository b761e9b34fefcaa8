// KTURLParameters: the target URL and the ordered form parameters of a form POST (NetUtilsPost).
//
// A parameter's value may be of any printable type; it is turned into text when the parameter is
// made: text as is, bool as "true"/"false", integers in decimal, floating-point numbers in their
// shortest exact form with at least one decimal ("1.0", "0.25", "1e-05"), anything else through
// operator<<. Plain value types: not synchronised.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ktv {

namespace detail {
// The printed form of a value (see the file comment).
template <class T>
std::string printed(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    const double v = static_cast<double>(value);
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(v);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   fixed ? std::chars_format::fixed : std::chars_format::scientific)
                         .ptr;
    std::string text(buffer, end);
    if (fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}
}  // namespace detail

// One form parameter: a name and the printed form of its value.
struct KTParameter {
  std::string name;
  std::string value;

  template <class T>
  KTParameter(std::string name, const T& value) : name(std::move(name)), value(detail::printed(value)) {}
  bool operator==(const KTParameter&) const = default;
};

class KTURLParameters {
 public:
  KTURLParameters(std::string path, std::vector<KTParameter> parameters)
      : path(std::move(path)), parameters(std::move(parameters)) {}
  // From a dictionary: the parameters in key order.
  template <class T>
  KTURLParameters(std::string path, const std::map<std::string, T>& dictionary) : path(std::move(path)) {
    addParameters(dictionary);
  }

  // The target URL.
  std::string path;
  std::vector<KTParameter> parameters;

  void addParameters(const std::vector<KTParameter>& more) {
    parameters.insert(parameters.end(), more.begin(), more.end());
  }
  template <class T>
  void addParameters(const std::map<std::string, T>& dictionary) {
    for (const auto& [name, value] : dictionary) parameters.emplace_back(name, value);
  }

  // The parameters as a dictionary (a later parameter of the same name wins).
  [[nodiscard]] std::map<std::string, std::string> postParameters() const {
    std::map<std::string, std::string> out;
    for (const auto& p : parameters) out[p.name] = p.value;
    return out;
  }

  // For logs: "URL: " path "\n", then "   " name " = " value "\n" for each parameter.
  [[nodiscard]] std::string string() const {
    std::string out = "URL: " + path + "\n";
    for (const auto& p : parameters) out += "   " + p.name + " = " + p.value + "\n";
    return out;
  }
};

}  // namespace ktv
