// Comments and the replay heatmap of an item, read from its info.json.
// GetEngagement of LibraryService (library_service.h) finds the file; the
// steps here decode and arrange what it holds.
//
// Pure functions and plain values: any thread.
#pragma once

#include <string_view>
#include <vector>

#include "models/engagement.h"
#include "util/error.h"

namespace framestash::service {

// What an item page shows below the player.
struct Engagement {
  std::vector<models::Comment> Comments;        // in thread order, ReplyTo and Depth set
  std::vector<models::HeatmapSegment> Heatmap;  // sorted by StartTime
};

// Decodes the "comments" and "heatmap" arrays of an info.json text and
// arranges them for display: comments without text and author are dropped,
// the rest put in thread order; invalid heatmap segments are dropped, the
// rest scaled and sorted. A text that is not JSON, or a value of the wrong
// type anywhere in the two arrays, fails with
// "parse engagement info JSON: <cause>".
util::Result<Engagement> decodeEngagement(std::string_view json);

// Puts comments in thread order: every root (parent "root", empty, unknown,
// or the comment itself) in list order, each followed depth-first by its
// replies in list order. Sets Depth (at most 4) and ReplyTo (the author of
// the answered comment). Comments caught in parent cycles come last, each
// cycle starting at its first member. Lists of fewer than two comments are
// returned unchanged. Iterative, so any depth of replies is safe; linear in
// the number of comments.
std::vector<models::Comment> orderComments(std::vector<models::Comment> comments);

}  // namespace framestash::service
