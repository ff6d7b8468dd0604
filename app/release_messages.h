#pragma once
// What the window tells the publisher about releases (GBK): the refusals
// and results of a staged release's start, widening, completion and abort
// and of a rollback, the question before a rollback, and how a release is
// named in them. Pure functions.
#include <string>

#include "app/release_actions.h"
#include "platform/text.h"

namespace velmora {

// "发布 #3 (版本 2.0)"
Text releaseName(const Release& release);
// The percent box as typed: a whole number from 1 to 100 is taken.
const Text& badPercentMessage();
// A rollback without a former release chosen in the history list.
const Text& noReleaseSelectedMessage();
// The chosen release is the current one, or no longer in the history.
const Text& rollbackToCurrentMessage();
const Text& releaseNotInHistoryMessage();
// The history beside the table cannot be read (`why`: UTF-8).
Text historyUnreadableMessage(const std::string& why);
// The question before a rollback of `project` (GBK) to `release`.
Text rollbackQuestion(const Text& project, const Release& release);
// What `action` on `project` (GBK) did, or why it was refused.
Text releaseResultMessage(ReleaseAction action, const Text& project, const ReleaseActionResult& result);

}  // namespace velmora
