#include "shell/common/state_file.h"

#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/atomic_file.h"

namespace k7m::window_state {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Integers only: a fraction, an exponent or a value outside T is not a
// placement this program wrote, so the record is dropped rather than rounded.
template <class T>
std::optional<T> integer_member(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<json::number_unsigned_t>();
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = it->get<json::number_integer_t>();
  if (!std::in_range<T>(v)) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<bool> bool_member(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<WindowRecord> to_record(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto width = integer_member<std::uint32_t>(value, "width");
  const auto height = integer_member<std::uint32_t>(value, "height");
  const auto x = integer_member<std::int32_t>(value, "x");
  const auto y = integer_member<std::int32_t>(value, "y");
  const auto prev_x = integer_member<std::int32_t>(value, "prev_x");
  const auto prev_y = integer_member<std::int32_t>(value, "prev_y");
  const auto maximized = bool_member(value, "maximized");
  const auto visible = bool_member(value, "visible");
  const auto decorated = bool_member(value, "decorated");
  const auto fullscreen = bool_member(value, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible ||
      !decorated || !fullscreen) {
    return std::nullopt;
  }
  return WindowRecord{*width,  *height,    *x,       *y,         *prev_x,
                      *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

}  // namespace

Records parse_state_file(std::string_view text) noexcept {
  try {
    // Nothing in a genuine file is nested deeper than label -> record ->
    // scalar, so containers below that are dropped while parsing: the tree
    // built from hostile input stays two levels deep whatever its nesting.
    // https://json.nlohmann.me/features/parsing/parser_callbacks/
    const json::parser_callback_t keep_shallow = [](int depth, json::parse_event_t event,
                                                    json&) {
      const bool opens = event == json::parse_event_t::object_start ||
                         event == json::parse_event_t::array_start;
      return !(opens && depth >= 2);
    };
    const json document = json::parse(text, keep_shallow, /*allow_exceptions=*/false);
    Records records;
    if (!document.is_object()) return records;
    for (const auto& [label, value] : document.items()) {
      if (auto record = to_record(value)) records.emplace(label, *record);
    }
    return records;
  } catch (...) {
    // Only allocation can fail here; an empty memory is the documented
    // answer for anything unusable.
    return {};
  }
}

std::string serialize_state_file(const Records& records) {
  ordered_json document = ordered_json::object();
  for (const auto& [label, r] : records) {
    ordered_json value = ordered_json::object();
    value["width"] = r.width;
    value["height"] = r.height;
    value["x"] = r.x;
    value["y"] = r.y;
    value["prev_x"] = r.prev_x;
    value["prev_y"] = r.prev_y;
    value["maximized"] = r.maximized;
    value["visible"] = r.visible;
    value["decorated"] = r.decorated;
    value["fullscreen"] = r.fullscreen;
    document[label] = std::move(value);
  }
  std::string text =
      document.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
  text += '\n';
  return text;
}

Records read_state_file(const std::filesystem::path& file) noexcept {
  try {
    // A FIFO, a device or an oversized file is no state this program wrote.
    auto text = shell::read_small_file(file, kMaxStateFileBytes);
    if (!text || !text.value()) return {};
    return parse_state_file(*text.value());
  } catch (...) {
    return {};
  }
}

shell::Status write_state_file(const std::filesystem::path& file, const Records& records) {
  std::string text;
  try {
    text = serialize_state_file(records);
  } catch (const std::exception& e) {
    return shell::Error{std::string("cannot serialize the window state: ") + e.what()};
  }
  if (file.has_parent_path()) {
    if (auto status = shell::create_private_directories(file.parent_path()); !status) {
      return status;
    }
  }
  return shell::replace_file_atomically(file, text);
}

}  // namespace k7m::window_state
