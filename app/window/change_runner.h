#pragma once
// ChangeRunner: runs one project-table change at a time on a worker thread
// of its own (prepareProjectChange) and hands the result to the window
// thread, with progress on the way. The window thread stays free to paint
// and to answer the publisher while a large update file is read, digested
// and saved; the server's threads never wait for any of it.
//
// Owns its worker thread and the result waiting for the window thread.
// Every method but the worker's own code: window thread only.
#include <QObject>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/project_change.h"

namespace velmora {

class UpdateService;

class ChangeRunner : public QObject {
    Q_OBJECT
public:
    // What the window does with a finished change; the new table is already
    // in place (published) when it runs.
    using Done = std::function<void(ProjectChangeResult&)>;

    ChangeRunner(UpdateService& service, std::string databasePath, QObject* parent = nullptr);
    // finish()
    ~ChangeRunner() override;

    // Starts `request` on the worker; false (nothing started) while another
    // change runs. `done` runs on the window thread once it is over.
    bool start(ProjectChangeRequest request, Done done);
    bool busy() const { return busy_; }
    // Waits for a change under way and completes it here and now (its table
    // put in place, `done` run): the window does this before it saves and
    // closes, so that no change is lost between the file and the table.
    void finish();

signals:
    // A change started, and how far it has come (queued from the worker).
    void started();
    void progressed(velmora::ChangePhase phase, qulonglong done, qulonglong total);
    // The change is over and `done` has run.
    void finished();

private:
    // Window thread: publishes the waiting result and runs `done`.
    void complete();

    UpdateService& service_;
    const std::string databasePath_;
    std::thread worker_;  // the last change's; window thread only
    bool busy_ = false;   // window thread only
    Done done_;           // window thread only
    std::mutex mutex_;
    std::optional<ProjectChangeResult> result_;  // guarded by mutex_
};

}  // namespace velmora
