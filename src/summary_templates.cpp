/*
 * Looks up summary templates in the shared TEMPLATES table, lists them as JSON and puts Chinese
 * headings into a prompt. Lookup first sends the id through deep::summary_template_alias and
 * compares the result with each entry; listing walks the same table, so clients see the templates
 * in table order.
 */
#include <string>

#include "deep_summaries.hpp"
#include "error.hpp"
#include "summary.hpp"
#include "summary_prompts.hpp"

namespace orvix::summary {

namespace {

std::string quoted_template_ids() {
  std::string list = "[";
  for (const auto& t : TEMPLATES) {
    if (list.size() > 1) list += ", ";
    list += "\"" + std::string(t.id) + "\"";
  }
  return list + "]";
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

const SummaryTemplate& find_template(std::string_view id) {
  const auto wanted = deep::summary_template_alias(id);
  for (const auto& t : TEMPLATES) {
    if (t.id == wanted) return t;
  }
  // The message quotes the id as the caller gave it, before aliasing.
  throw Error("unknown template `" + std::string(id) + "`; expected one of " + quoted_template_ids());
}

std::string localize_headings(std::string_view prompt, std::string_view language_sentence) {
  std::string out(prompt);
  if (language_sentence.find("Chinese") == std::string_view::npos) return out;
  // The closing quote anchors each heading, so "'## Next'" is never taken
  // for the start of "'## Next steps'".
  for (const auto& [english, chinese] : ZH_HEADINGS) {
    const std::string en(english), zh(chinese);
    replace_all(out, "## " + en + "'", "## " + zh + "'");
    replace_all(out, "'" + en + "'", "'" + zh + "'");
  }
  return out;
}

nlohmann::json list_templates() {
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& t : TEMPLATES) {
    templates.push_back({{"id", t.id}, {"label", t.label}, {"speakerBased", t.speaker_based}});
  }
  return {{"templates", std::move(templates)}};
}

nlohmann::json handle_list_templates(rpc::Call&) { return list_templates(); }

}  // namespace orvix::summary
