// ktv timemap: lays source time ranges end to end on one output timeline and maps a time from the
// source timeline to the output one (--map) or back (--reverse).
#include "Command.hpp"

#include "ktvantor/data/KTTimeMapper.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Parsed by CLI11. Because the mode group requires exactly one of --map and --reverse, exactly one
// of the two optionals holds a value. `bound` is limited to "next" or "previous" by its check.
struct TimemapOptions {
  double gap = 0;
  double pad = 0;
  std::vector<std::string> ranges;
  std::optional<double> map;
  std::optional<double> reverse;
  std::string bound = "next";
  bool table = false;
};

// The whole text must be one finite number. With "1.5x", parsing stops at "x", so `end` falls
// short and the result is nullopt. "inf" and "nan" parse, but isfinite rejects them. Empty text is
// rejected too.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// "IN:OUT" -> (IN, OUT), finite numbers with IN <= OUT.
std::optional<ktv::KTTimeRange> parseRange(const std::string& text) {
  // The text is split at the first colon. "10:20" gives (10, 20). "20:10" fails because IN > OUT.
  // "10:20:30" fails because "20:30" is not one number.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto in = parseNumber(std::string_view(text).substr(0, colon));
  const auto out = parseNumber(std::string_view(text).substr(colon + 1));
  if (!in || !out || *in > *out) return std::nullopt;
  return ktv::KTTimeRange{*in, *out};
}

std::string formatNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void runTimemap(const TimemapOptions& options) {
  std::vector<ktv::KTTimeRange> ranges;
  for (const auto& text : options.ranges) {
    const auto range = parseRange(text);
    if (!range) {
      ktvtool::usageError("'" + text + "' is not a range IN:OUT with IN <= OUT (for example 10:20)");
    }
    ranges.push_back(*range);
  }
  const ktv::KTTimeMapper mapper(ranges, options.gap, options.pad);
  // The CLI check already limits the word to next or previous, so the value_or fallback only
  // restates the default.
  const auto boundTo = ktv::KTTimeMapper::boundTo(options.bound).value_or(ktv::KTTimeMapper::BoundTo::next);
  if (options.table) std::cout << mapper.display();
  // When --map is absent, the required mode group guarantees that --reverse holds a value.
  const double result =
      options.map ? mapper.map(*options.map, boundTo) : mapper.reverseMap(*options.reverse, boundTo);
  std::cout << formatNumber(result) << "\n";
}

void setupTimemap(CLI::App& app) {
  auto options = std::make_shared<TimemapOptions>();
  auto* cmd =
      app.add_subcommand("timemap", "Lay source ranges end to end and map a time between the timelines");
  // The gap must be at least 0, while the pad may be any finite number, negative included.
  cmd->add_option("--gap", options->gap, "Gap between consecutive ranges on the output timeline")
      ->required()
      ->check(ktvtool::numberAtLeast(0));
  cmd->add_option("--pad", options->pad, "Output time where the first range starts")
      ->required()
      ->check(ktvtool::finiteNumber());
  cmd->add_option("ranges", options->ranges, "Source ranges IN:OUT, in output order")->required();
  auto* mode = cmd->add_option_group("mode", "What to map (exactly one)");
  mode->add_option("--map", options->map, "Source time to map to the output timeline")
      ->check(ktvtool::finiteNumber());
  mode->add_option("--reverse", options->reverse, "Output time to map back to the source timeline")
      ->check(ktvtool::finiteNumber());
  // Exactly one of --map and --reverse must be given. Giving neither or both is a usage error
  // raised by CLI11.
  mode->require_option(1);
  cmd->add_option("--bound", options->bound,
                  "Neighbour a time outside every range is bound to (default next)")
      ->check(CLI::IsMember({"next", "previous"}));
  cmd->add_flag("--table", options->table, "Print the mapping table first");
  cmd->callback([options] { runTimemap(*options); });
}

}  // namespace

KTV_COMMAND("timemap", setupTimemap);
