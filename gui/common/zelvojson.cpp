/*
 * Turns a folder listing into records sorted by label, with one folding function behind each
 * comparison. Parsing copies the labels out of the cJSON tree and frees the tree before anything
 * is sorted, so the results hold no pointer into it. Sorting works on indexes over folded keys and
 * only then moves the original labels or records into place, so the folded text never reaches the
 * caller.
 */
#include "common/zelvojson.h"

#include <utf8proc.h>

#include <algorithm>
#include <numeric>

#include "base/log.h"

std::string zelvojson_fold(const std::string &label) {
  std::string out;
  out.reserve(label.size());
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(label.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(label.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Not UTF-8: the byte stands for itself.
      out += static_cast<char>(*p);
      p++;
      left--;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    // Input and output advance by different counts, since lowering can change the encoded length:
    // U+023A takes two bytes, its lower case U+2C65 three.
    out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// The value's "label" when it is a string, else "".
static const char *zelvojson_label_of(const cJSON *value) {
  const cJSON *label = value ? cJSON_GetObjectItemCaseSensitive(value, "label") : nullptr;
  // The pointer belongs to the JSON tree (or is a literal), so it must be copied before
  // cJSON_Delete.
  return cJSON_IsString(label) && label->valuestring ? label->valuestring : "";
}

int ZelvowxJSONArrayLabelSortFunc(const cJSON *const *a, const cJSON *const *b) {
  std::string fa = zelvojson_fold(zelvojson_label_of(a ? *a : nullptr));
  std::string fb = zelvojson_fold(zelvojson_label_of(b ? *b : nullptr));
  return fa.compare(fb);
}

// The stable case-blind order of labels, as indexes into them.
static std::vector<size_t> zelvojson_order(const std::vector<std::string> &labels) {
  std::vector<std::string> keys;
  keys.reserve(labels.size());
  // Folded once per label here, not again in every comparison of the sort.
  for (const std::string &l : labels) keys.push_back(zelvojson_fold(l));
  std::vector<size_t> order(labels.size());
  std::iota(order.begin(), order.end(), 0);
  // Labels "b", "A", "a" have the keys "b", "a", "a" and give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  return order;
}

void zelvojson_sort_labels(std::vector<std::string> *labels) {
  std::vector<size_t> order = zelvojson_order(*labels);
  std::vector<std::string> sorted;
  sorted.reserve(labels->size());
  // Each index occurs once in the order, so no label is moved from twice.
  for (size_t i : order) sorted.push_back(std::move((*labels)[i]));
  labels->swap(sorted);
}

int zelvojson_parse_kids(const char *text, size_t len, std::vector<zelvojson_kid_t> *kids) {
  kids->clear();
  // A NUL-ended copy, so that the whole text must be one value.
  const std::string copy = text ? std::string(text, len) : std::string();
  cJSON *root = text ? cJSON_ParseWithLengthOpts(copy.c_str(), copy.size() + 1, nullptr, 1) : nullptr;
  if (!cJSON_IsObject(root)) {
    LOG("the folder listing is not a JSON object (%zu bytes); read as no subfolders", text ? len : 0);
    cJSON_Delete(root);
    return 1;
  }
  std::vector<zelvojson_kid_t> read;
  std::vector<std::string> labels;
  for (const cJSON *member = root->child; member; member = member->next) {
    zelvojson_kid_t kid;
    kid.label = zelvojson_label_of(member);
    const cJSON *grandkids = cJSON_GetObjectItemCaseSensitive(member, "grandkids");
    if (cJSON_IsArray(grandkids)) {
      for (const cJSON *g = grandkids->child; g; g = g->next) kid.grandkids.push_back(zelvojson_label_of(g));
      zelvojson_sort_labels(&kid.grandkids);
    }
    // Copied before the move below empties kid; labels and read must keep the same indexes.
    labels.push_back(kid.label);
    read.push_back(std::move(kid));
  }
  cJSON_Delete(root);
  std::vector<size_t> order = zelvojson_order(labels);
  kids->reserve(read.size());
  for (size_t i : order) kids->push_back(std::move(read[i]));
  return 0;
}
