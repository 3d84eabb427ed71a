// The facade's folder listings as the GUI uses them: the kids text of the
// selective-sync tree (one JSON object whose member values are
// {"label", "grandkids": [{"label"}, ...]}) turned into plain lists of
// labels, and the case-blind label order the tree shows.
//
// What holds:
// - Only the values matter: member names, ids and any other members are
//   ignored, so remote and disk-only folders read alike.
// - A text that does not parse as JSON, or whose top is no object, is "no
//   subfolders" (with a log line); nothing is guessed from a broken text.
// - Labels keep their bytes; a value without a string "label" reads as the
//   empty label (the caller decides what to do with it).
// - Order: labels compare by their case-folded form (each code point
//   lowered), with a stable sort, so labels equal but for case keep the
//   order the text gave them.
//
// No toolkit types: this is used by the fuzz target as well.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

// One subfolder: its label, and the labels of its own subfolders (sorted,
// possibly with repeats: a folder on both sides comes twice).
struct zelvojson_kid_t {
  std::string label;
  std::vector<std::string> grandkids;
};

// The case-folded form of a UTF-8 label: every code point lowered; bytes
// that are not UTF-8 are kept as they are. Two labels are "equal ignoring
// case" when their folded forms are equal.
std::string zelvojson_fold(const std::string &label);

// Comparator over pointers to JSON values, in the toolkit's array-sort
// form: the case-blind order of the values' "label" members (a missing
// pointer, value or string label counts as ""). Negative, zero or positive.
int ZelvowxJSONArrayLabelSortFunc(const cJSON *const *a, const cJSON *const *b);

// Reads the kids text (len bytes, need not be NUL-ended) into *kids, sorted
// by label, each kid's grandkids sorted too. 0 when the text is a JSON
// object (an empty one gives no kids); 1, with *kids empty, otherwise.
int zelvojson_parse_kids(const char *text, size_t len, std::vector<zelvojson_kid_t> *kids);

// Sorts labels case-blind, stably.
void zelvojson_sort_labels(std::vector<std::string> *labels);
