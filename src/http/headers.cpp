// Header fields: an ordered multi-map whose names compare without regard to
// ASCII case, as HTTP field names do.
#include "http/handler.h"

#include <algorithm>

#include "ascii.h"

namespace zavi::http {

std::string_view Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& field : fields_) {
    if (equalsIgnoreCase(field.name, name)) out.emplace_back(field.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void Headers::clear() {
  // Bounded: fields made by add() never come from the spares, so a handler
  // that adds its fields would otherwise grow them on every answer.
  constexpr std::size_t kMaxSpareFields = 32;
  for (HeaderField& field : fields_) {
    if (spare_.size() >= kMaxSpareFields) break;
    spare_.push_back(std::move(field));
  }
  fields_.clear();
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
  if (it == fields_.end()) {
    // Filled before it joins the fields, so `value` may view one of them
    // even when the vector grows.
    HeaderField field;
    if (!spare_.empty()) {
      field = std::move(spare_.back());
      spare_.pop_back();
    }
    field.name.assign(name);
    field.value.assign(value);
    fields_.push_back(std::move(field));
    return;
  }
  it->value.assign(value);
  // Later duplicates go; the first keeps its place so the order stays stable.
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const HeaderField& f) { return equalsIgnoreCase(f.name, it->name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::assignFields(std::span<const FieldView> fields) {
  // Reusing the existing strings keeps their capacity, so a connection that
  // serves many requests stops allocating for its header copies.
  if (fields_.size() > fields.size()) fields_.resize(fields.size());
  std::size_t i = 0;
  for (; i < fields_.size(); ++i) {
    fields_[i].name.assign(fields[i].name);
    fields_[i].value.assign(fields[i].value);
  }
  for (; i < fields.size(); ++i) {
    fields_.push_back(HeaderField{std::string(fields[i].name), std::string(fields[i].value)});
  }
}

}  // namespace zavi::http
