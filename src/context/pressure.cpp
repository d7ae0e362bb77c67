#include "context/pressure.h"

#include <algorithm>

#include "agent/input_items.h"
#include "context/context_settings.h"
#include "context/estimate.h"
#include "platform/text.h"

namespace tolva::context {

namespace {

constexpr std::array<std::string_view, 13> LOCAL_CONTEXT_OVERFLOW_MARKERS = {
    "context length",      "context_length",     "context window",    "maximum context", "max context",
    "too many tokens",     "token limit",        "tokens exceed",     "exceeds the maximum",
    "input is too long",   "prompt is too long", "request too large", "kv cache"};

int64_t items_chars(const std::vector<Json>& items) {
  int64_t total = 0;
  for (const Json& item : items) total += item_chars(item);
  return total;
}

size_t last_user_index(const std::vector<Json>& items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (json_text::get_string(items[i], "role") == "user") return i;
  }
  return 0;
}

bool is_marker(const Json& item) {
  return json_text::get_string(item, "role") == "user" &&
         json_text::get_string(item, "content") == LOCAL_TRUNCATION_MARKER;
}

// Replaces a long text output by the stub; true when it did.
bool stub_output(Json& item) {
  const Json* output = json_text::find(item, "output");
  if (!output || !output->is_string()) return false;
  if (text::cp_len(output->get_ref<const std::string&>()) <= LOCAL_TOOL_OUTPUT_STUB_THRESHOLD_CHARS) return false;
  item["output"] = std::string(LOCAL_TOOL_OUTPUT_STUB);
  return true;
}

// Keeps an index into the list on its item as items before it go or come.
struct Anchor {
  size_t* index;
  void removed(size_t position) {
    if (index && position < *index) --*index;
  }
  void inserted(size_t position) {
    if (index && position <= *index) ++*index;
  }
};

class Truncator {
 public:
  Truncator(std::vector<Json>& items, int64_t budget, int64_t instruction_chars, size_t* anchor)
      : items_(items), budget_(budget), anchor_{anchor} {
    total_ = instruction_chars + items_chars(items);
  }

  bool over() const { return total_ > budget_; }
  int64_t total() const { return total_; }

  void stub(size_t position) {
    int64_t before = item_chars(items_[position]);
    if (!stub_output(items_[position])) return;
    total_ += item_chars(items_[position]) - before;
    ++stubbed;
  }

  // Drops the oldest item (after a leading marker) and its call/output partner; false
  // when that would reach the current request.
  bool drop_oldest() {
    size_t position = !items_.empty() && is_marker(items_.front()) ? 1 : 0;
    if (position >= items_.size() || last_user_index(items_) <= position) return false;
    Json item = items_[position];
    remove(position);
    std::string type = agent::item_type(item);
    auto id = agent::item_call_id(item);
    if (id && (type == "function_call" || type == "function_call_output")) {
      std::string partner = type == "function_call" ? "function_call_output" : "function_call";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (agent::item_type(items_[i]) == partner && agent::item_call_id(items_[i]) == id) {
          remove(i);
          break;
        }
      }
    }
    return true;
  }

  void mark_front() {
    if (!items_.empty() && is_marker(items_.front())) return;
    items_.insert(items_.begin(), agent::role_message("user", std::string(LOCAL_TRUNCATION_MARKER)));
    total_ += item_chars(items_.front());
    anchor_.inserted(0);
  }

  int64_t stubbed = 0;
  int64_t dropped = 0;

 private:
  void remove(size_t position) {
    total_ -= item_chars(items_[position]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    anchor_.removed(position);
    ++dropped;
  }

  std::vector<Json>& items_;
  int64_t budget_;
  Anchor anchor_;
  int64_t total_ = 0;
};

}  // namespace

int64_t item_chars(const Json& item) {
  const Json* content = json_text::find(item, "content");
  if (item.is_object() && content && content->is_array()) {
    int64_t size = 64;
    for (const Json& part : *content) {
      std::string type = json_text::get_string(part, "type");
      size += (type == "image_url" || type == "input_image") ? LOCAL_IMAGE_PART_CHAR_ESTIMATE
                                                             : static_cast<int64_t>(text::cp_len(json_text::text(part)));
    }
    return size;
  }
  return static_cast<int64_t>(text::cp_len(json_text::text(item)));
}

int64_t projected_request_tokens(const std::vector<Json>& items, int64_t instruction_chars, int64_t tool_tokens) {
  return instruction_chars / CHARS_PER_TOKEN + tool_tokens + estimate_input_items_tokens(items);
}

Truncation truncate_input_items_for_local(std::vector<Json>& items, int64_t budget_chars, int64_t instruction_chars,
                                          bool aggressive, size_t* anchor) {
  const int64_t budget = std::max(LOCAL_CONTEXT_MIN_BUDGET_CHARS, budget_chars);
  Truncator cut(items, budget, instruction_chars, anchor);
  Truncation stats;
  stats.before_chars = cut.total();
  if (!cut.over()) {
    stats.after_chars = cut.total();
    return stats;
  }
  const size_t current = last_user_index(items);
  for (size_t i = 0; i < current && cut.over(); ++i) {
    if (agent::item_type(items[i]) == "function_call_output") cut.stub(i);
  }
  while (cut.over() && cut.drop_oldest()) {
  }
  if (aggressive && cut.over()) {
    size_t start = last_user_index(items);
    std::vector<size_t> outputs;
    for (size_t i = start; i < items.size(); ++i) {
      if (agent::item_type(items[i]) == "function_call_output") outputs.push_back(i);
    }
    for (size_t k = 0; k + 1 < outputs.size() && cut.over(); ++k) cut.stub(outputs[k]);
  }
  if (cut.dropped > 0) cut.mark_front();
  stats.stubbed = cut.stubbed;
  stats.dropped = cut.dropped;
  stats.changed = cut.stubbed + cut.dropped > 0;
  stats.after_chars = cut.total();
  if (anchor) *anchor = std::min(*anchor, items.size());
  return stats;
}

std::optional<PressureStatus> enforce_context_pressure(std::vector<Json>& items, const PressureInput& input,
                                                       const store::Store* store, const AuxAccess& access,
                                                       size_t* anchor) {
  PressureStatus status;
  status.window_tokens = input.window_tokens;
  status.projected_tokens = projected_request_tokens(items, input.instruction_chars, input.tool_tokens);
  const auto soft = static_cast<int64_t>(static_cast<double>(input.window_tokens) * PRESSURE_SOFT_RATIO);
  if (status.projected_tokens <= soft) return std::nullopt;
  int64_t projected = status.projected_tokens;

  if (access.auxiliary) {
    RunFoldOptions options{std::max<int64_t>(2000, input.window_tokens / 2), protect_last_n(store),
                           input.workboard_rel_path};
    std::optional<RunFold> fold = fold_input_items_if_needed(items, store, access, options);
    if (fold && fold->folded) {
      status.folded = true;
      if (anchor) *anchor = *anchor > fold->replaced ? *anchor - fold->replaced + 1 : 1;
      projected = projected_request_tokens(items, input.instruction_chars, input.tool_tokens);
    } else if (fold) {
      status.fold_skip_kind = fold->skip_kind;
      status.fold_skip_reason = fold->skip_reason;
    }
  }

  const auto hard = static_cast<int64_t>(static_cast<double>(input.window_tokens) * PRESSURE_HARD_RATIO);
  if (projected > hard) {
    const int64_t target =
        static_cast<int64_t>(static_cast<double>(input.window_tokens) * PRESSURE_TRUNCATE_TARGET_RATIO) * 4;
    const int64_t raw = items_chars(items);
    const double estimated = static_cast<double>(estimate_input_items_tokens(items)) * 4.0;
    const double density = raw > 0 ? std::max(1.0, estimated / static_cast<double>(raw)) : 1.0;
    Truncation cut = truncate_input_items_for_local(items, static_cast<int64_t>(static_cast<double>(target) / density),
                                                    input.instruction_chars, true, anchor);
    if (cut.changed) {
      status.truncated = true;
      projected = projected_request_tokens(items, input.instruction_chars, input.tool_tokens);
    }
  }
  status.after_tokens = projected;
  if (anchor) *anchor = std::min(*anchor, items.size());
  return status;
}

bool looks_like_context_overflow(std::string_view text) {
  std::string lowered = text::lower(text);
  for (auto marker : LOCAL_CONTEXT_OVERFLOW_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolva::context
