#include "shell/accelerator.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace k7m::shell {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The string goes into a one-line message on standard error, so control
// bytes are shown escaped instead of breaking the line.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // An error line quotes the start of a long text, in whole characters:
  // enough to find it, and no line the size of a file.
  constexpr std::size_t kMaxQuoted = 64;
  const bool cut = s.size() > kMaxQuoted;
  if (cut) {
    std::size_t keep = kMaxQuoted;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    s = s.substr(0, keep);
  }
  std::string out = "\"";
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (cut) out += "\u2026";
  out += '"';
  return out;
}

struct ModifierName {
  std::string_view name;
  Modifier bit;
};
constexpr std::array<ModifierName, 9> kModifierNames{{
    {"CmdOrCtrl", kModCtrl},
    {"CommandOrControl", kModCtrl},
    {"Ctrl", kModCtrl},
    {"Control", kModCtrl},
    {"Shift", kModShift},
    {"Alt", kModAlt},
    {"Option", kModAlt},
    {"Super", kModSuper},
    {"Meta", kModSuper},
}};

std::optional<Modifier> modifier_named(std::string_view name) {
  for (const auto& m : kModifierNames) {
    if (equals_ignoring_case(name, m.name)) return m.bit;
  }
  return std::nullopt;
}

struct NamedKeyName {
  std::string_view name;
  NamedKey key;
};
constexpr std::array<NamedKeyName, 18> kNamedKeys{{
    {"Tab", NamedKey::Tab},
    {"Enter", NamedKey::Enter},
    {"Return", NamedKey::Enter},
    {"Escape", NamedKey::Escape},
    {"Esc", NamedKey::Escape},
    {"Backspace", NamedKey::Backspace},
    {"Delete", NamedKey::Delete},
    {"Del", NamedKey::Delete},
    {"Insert", NamedKey::Insert},
    {"Ins", NamedKey::Insert},
    {"Home", NamedKey::Home},
    {"End", NamedKey::End},
    {"PageUp", NamedKey::PageUp},
    {"PageDown", NamedKey::PageDown},
    {"Up", NamedKey::Up},
    {"Down", NamedKey::Down},
    {"Left", NamedKey::Left},
    {"Right", NamedKey::Right},
}};

// The first spelling of each named key in the table is its canonical one.
std::string_view canonical_name(NamedKey key) {
  for (const auto& k : kNamedKeys) {
    if (k.key == key) return k.name;
  }
  return {};
}

constexpr std::string_view kPunctuation = "-=[]\\;',./`";

// Fills the key fields of `out`; false when `name` is no key.
bool parse_key(std::string_view name, Accelerator& out) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kPunctuation.find(c) != std::string_view::npos) {
      out.character = c;
      return true;
    }
    return false;
  }
  if (equals_ignoring_case(name, "Space")) {
    out.character = ' ';
    return true;
  }
  if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3 && name[1] >= '1' &&
      name[1] <= '9') {
    int n = name[1] - '0';
    if (name.size() == 3) {
      if (name[2] < '0' || name[2] > '9') return false;
      n = n * 10 + (name[2] - '0');
    }
    if (n > 24) return false;
    out.function_key = n;
    return true;
  }
  for (const auto& k : kNamedKeys) {
    if (equals_ignoring_case(name, k.name)) {
      out.named = k.key;
      return true;
    }
  }
  return false;
}

std::string key_text(const Accelerator& a) {
  if (a.character == ' ') return "Space";
  if (a.character >= 'a' && a.character <= 'z') {
    return std::string(1, static_cast<char>(a.character - 'a' + 'A'));
  }
  if (a.character != 0) return std::string(1, a.character);
  if (a.function_key != 0) {
    // Appending rather than "F" + to_string(): GCC 12 warns falsely
    // (-Wrestrict) about the temporary that operator+ builds.
    std::string text = "F";
    text += std::to_string(a.function_key);
    return text;
  }
  return std::string(canonical_name(a.named));
}

std::string canonical_text(const Accelerator& a) {
  std::string text;
  constexpr std::pair<Modifier, std::string_view> kOrder[] = {
      {kModCtrl, "Ctrl+"}, {kModAlt, "Alt+"}, {kModShift, "Shift+"}, {kModSuper, "Super+"}};
  for (const auto& [bit, name] : kOrder) {
    if (a.modifiers & bit) text += name;
  }
  return text + key_text(a);
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view accelerator) {
  auto fail = [&](const std::string& why) {
    return Error{"invalid shortcut " + quoted(accelerator) + ": " + why};
  };
  if (accelerator.empty()) return fail("it is empty");

  Accelerator result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = accelerator.find('+', start);
    const bool last = plus == std::string_view::npos;
    const std::string_view part =
        accelerator.substr(start, last ? std::string_view::npos : plus - start);
    if (part.empty()) {
      return fail(last ? "no key after the last \"+\"" : "an empty name between \"+\" signs");
    }
    if (last) {
      if (parse_key(part, result)) break;
      if (modifier_named(part)) return fail("it has modifiers but no key");
      return fail("unknown key " + quoted(part));
    }
    const auto bit = modifier_named(part);
    if (!bit) {
      Accelerator probe;
      if (parse_key(part, probe)) return fail("more than one key, or a key before a modifier");
      return fail("unknown modifier " + quoted(part));
    }
    if (result.modifiers & *bit) return fail("modifier " + quoted(part) + " given twice");
    result.modifiers |= *bit;
    start = plus + 1;
  }
  result.text = canonical_text(result);
  return result;
}

}  // namespace k7m::shell
