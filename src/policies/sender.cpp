/*
 * Brings sender groups to one normal form, reads them from JSON and tests whether a message
 * belongs to a binding. A replacement list runs through normalize_sender_groups, which normalizes
 * each group, merges them by id in a map, ensures the "anyone" group is there and sorts for
 * listing. Decoding checks only shape and leaves blanks and case alone, so decoded groups still
 * need normalizing.
 */
#include "policies/sender.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/text.hpp"

namespace vf::policies {

SenderGroupPolicy default_sender_group() { return SenderGroupPolicy{std::string(kAnyoneGroupId), "Anyone", {}, true}; }

std::string normalize_sender_identity(std::string_view identity) { return text::ascii_lower(text::trim(identity)); }

std::optional<SenderGroupPolicy> normalize_sender_group(const SenderGroupPolicy& group) {
  auto id = normalize_sender_identity(group.id);
  if (id.empty()) return std::nullopt;
  // The given name and members are discarded but the id is kept: a group flagged built-in with id
  // " Team " comes out as id "team", name "Anyone", no members.
  if (group.builtin || id == kAnyoneGroupId) return SenderGroupPolicy{std::move(id), "Anyone", {}, true};
  SenderGroupPolicy out;
  out.id = std::move(id);
  std::unordered_set<std::string> seen;
  // Members are trimmed but not lower-cased, unlike the id: "Bob" and " Bob" become one entry,
  // while "Bob" and "bob" both stay.
  for (const auto& m : group.sender_identities) {
    std::string t(text::trim(m));
    if (t.empty() || !seen.insert(t).second) continue;
    out.sender_identities.push_back(std::move(t));
  }
  if (group.name) {
    auto n = text::trim(*group.name);
    if (!n.empty()) out.name = std::string(n);
  }
  return out;
}

void sort_sender_groups(std::vector<SenderGroupPolicy>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const SenderGroupPolicy& a, const SenderGroupPolicy& b) {
    if (a.builtin != b.builtin) return a.builtin;
    // Both branches are existing strings, so the view points into the group and no temporary is
    // left dangling. The comparison is by bytes: "Zed" sorts before "alpha".
    const std::string_view ka = a.name ? *a.name : a.id;
    const std::string_view kb = b.name ? *b.name : b.id;
    return ka < kb;
  });
}

std::vector<SenderGroupPolicy> normalize_sender_groups(const std::vector<SenderGroupPolicy>& groups) {
  std::map<std::string, SenderGroupPolicy> by_id;
  // The key is read before the assignment moves the group's contents out, so using n on both sides
  // is sound.
  for (const auto& g : groups)
    if (auto n = normalize_sender_group(g)) by_id[n->id] = std::move(*n);
  if (!by_id.contains(std::string(kAnyoneGroupId))) by_id.emplace(std::string(kAnyoneGroupId), default_sender_group());
  std::vector<SenderGroupPolicy> out;
  out.reserve(by_id.size());
  for (auto& [id, g] : by_id) out.push_back(std::move(g));
  // The map yields id order, and the stable sort keeps it among groups with equal names.
  sort_sender_groups(out);
  return out;
}

Result<SenderGroupPolicy> vf_json_decode(std::type_identity<SenderGroupPolicy>, const json::View& v) {
  SenderGroupPolicy out;
  // The positional form is id, name, sender_identities, builtin. The first two must be present,
  // though name may be null: ["g1", null] decodes, one element or five is an error.
  if (v.type() == json::Type::Array) {
    const auto n = v.size();
    if (n < 2)
      return fail(
          v.error_after(fmt::format("invalid length {}, expected struct SenderGroupPolicy with 4 elements", n)));
    if (n > 4)
      return fail(v.error_after_element(3, fmt::format("invalid length {}, expected fewer elements in array", n)));
    VF_TRY(out.id, json::decode<std::string>(v.element(0)));
    VF_TRY(out.name, json::decode<std::optional<std::string>>(v.element(1)));
    if (n > 2) {
      VF_TRY(out.sender_identities, json::decode<std::vector<std::string>>(v.element(2)));
    }
    if (n > 3) {
      VF_TRY(out.builtin, json::decode<bool>(v.element(3)));
    }
    return out;
  }
  if (v.type() != json::Type::Object) return fail(v.invalid_type("struct SenderGroupPolicy"));
  bool seen_id = false, seen_name = false, seen_members = false, seen_builtin = false;
  auto once = [&](bool& seen, std::size_t m, std::string_view key) -> Status {
    if (seen) return fail(v.error_at_key(m, fmt::format("duplicate field `{}`", key)));
    seen = true;
    return {};
  };
  // Unknown keys are ignored, while a known key given twice fails even when both values agree.
  VF_TRY_VOID(v.each_member([&](std::string_view key, const json::View& item, std::size_t m) -> Status {
    if (key == "id") {
      VF_TRY_VOID(once(seen_id, m, "id"));
      VF_TRY(out.id, json::decode<std::string>(item));
    } else if (key == "name") {
      VF_TRY_VOID(once(seen_name, m, "name"));
      VF_TRY(out.name, json::decode<std::optional<std::string>>(item));
    } else if (key == "sender_identities" || key == "sender_ids") {
      VF_TRY_VOID(once(seen_members, m, "sender_identities"));
      VF_TRY(out.sender_identities, json::decode<std::vector<std::string>>(item));
    } else if (key == "builtin") {
      VF_TRY_VOID(once(seen_builtin, m, "builtin"));
      VF_TRY(out.builtin, json::decode<bool>(item));
    }
    return {};
  }));
  if (!seen_id) return fail(v.error_after("missing field `id`"));
  return out;
}

bool channel_binding_matches(const BindingTarget& binding, const MessageOrigin& message) {
  // On this platform only the paired account's own chat can match, whatever the binding says.
  if (message.platform == "whatsapp" && !message.self_chat) return false;
  if (binding.platform != message.platform) return false;
  if (binding.chat_id != message.chat_id) return false;
  // The wildcard works one way: a message with an empty channel does not match a binding that
  // names one.
  return binding.channel_id.empty() || binding.channel_id == message.channel_id;
}

}  // namespace vf::policies
