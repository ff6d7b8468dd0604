/*
 * Builds the GBK texts the window shows for release actions: a release's name, fixed messages for
 * bad input, the rollback question, and each action's result or refusal. Literals are written in
 * UTF-8 and converted with g. Project names and versions arrive already in GBK and are only
 * concatenated.
 */
#include "app/release_messages.h"

#include "platform/text_codec.h"

namespace velmora {
namespace {

// Converts a UTF-8 literal to GBK; project names and versions never pass through it.
Text g(const std::string& utf8) { return utf8ToGbk(utf8); }

Text quoted(const Text& project) { return g("项目\"") + project + g("\""); }

Text stagedName(const StagedRelease& staged) {
    return g("分阶段") + releaseName(staged.release) + g(",发给 " + std::to_string(staged.percent) + "% 的客户端");
}

// Maps each refusal kind to its text. For StagedUnderWay the advice depends on whether the refused
// action was a rollback. EditFailed and SaveFailed carry the action's own reason, taken as UTF-8.
// None yields an empty text.
Text refusal(ReleaseAction action, const Text& project, const ReleaseActionResult& result) {
    switch (result.refusal) {
        case ReleaseRefusal::None:
            break;
        case ReleaseRefusal::NoStaged:
            return quoted(project) + g("没有进行中的分阶段发布,请先填写新的值和比例,按\"分阶段发布\"开始");
        case ReleaseRefusal::StagedUnderWay:
            return quoted(project) + g("已有进行中的") + stagedName(*result.staged) +
                   g(action == ReleaseAction::Rollback ? ";请先中止它,再回滚"
                                                       : ";请先扩大、完成或中止它,再开始新的分阶段发布");
        case ReleaseRefusal::SameValues:
            return g("新的值与") + quoted(project) + g("的当前发布完全相同,无需发布");
        case ReleaseRefusal::KeptFileMissing:
            return releaseName(result.release) + g("的更新文件(SHA-256 " + result.release.values.sha256 +
                                                   ")在项目表旁缺失或已损坏,无法发布");
        case ReleaseRefusal::EditFailed:
            return g(result.why);
        case ReleaseRefusal::SaveFailed:
            return g("发布历史无法保存: " + result.why);
    }
    return {};
}

}  // namespace

Text releaseName(const Release& release) {
    return g("发布 #" + std::to_string(release.number) + " (版本 ") + release.values.version + g(")");
}

// Converted once, on the first call, and the same object is returned afterwards; the other fixed
// messages work the same way.
const Text& badPercentMessage() {
    static const Text text = g("发布比例必须是 1 到 100 之间的整数");
    return text;
}

const Text& noReleaseSelectedMessage() {
    static const Text text = g("请先在发布历史中选择要回滚到的发布");
    return text;
}

const Text& rollbackToCurrentMessage() {
    static const Text text = g("所选的发布就是当前发布,无需回滚");
    return text;
}

const Text& releaseNotInHistoryMessage() {
    static const Text text = g("所选的发布已不在发布历史中,请重新选择");
    return text;
}

Text historyUnreadableMessage(const std::string& why) { return g("发布历史无法读取: " + why); }

Text rollbackQuestion(const Text& project, const Release& release) {
    return g("确定将") + quoted(project) + g("回滚到") + releaseName(release) +
           g("吗?所有客户端将立即得到它的值和更新文件。");
}

// A refusal takes precedence. On success, Start, Widen and Abort read result.staged, while
// Complete and Rollback read result.release.
Text releaseResultMessage(ReleaseAction action, const Text& project, const ReleaseActionResult& result) {
    if (!result.ok()) return refusal(action, project, result);
    switch (action) {
        case ReleaseAction::Start:
            return g("已开始") + quoted(project) + g("的") + stagedName(*result.staged) +
                   g(";其余客户端仍得到当前发布");
        case ReleaseAction::Widen:
            return quoted(project) + g("的分阶段") + releaseName(result.staged->release) + g("现在发给 " +
                   std::to_string(result.staged->percent) + "% 的客户端(原为 " +
                   std::to_string(result.wasPercent) + "%)");
        case ReleaseAction::Complete:
            return quoted(project) + g("的分阶段") + releaseName(result.release) +
                   g("已完成:它已成为当前发布,所有客户端都将得到它");
        case ReleaseAction::Abort:
            return g("已中止") + quoted(project) + g("的") + stagedName(*result.staged) +
                   g(";所有客户端重新得到当前发布");
        case ReleaseAction::Rollback:
            return quoted(project) + g("已回滚到") + releaseName(result.release) + g(",所有客户端立即得到它");
    }
    return {};
}

}  // namespace velmora
