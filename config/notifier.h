#pragma once
// Shows a message to the user. showMessage must return at once, without
// waiting for the user: the window opens a non-modal box with an OK button
// and its default caption through a queued call; a headless program may
// write the message to its error output.
#include "platform/text.h"

namespace velmora {

class Notifier {
public:
    virtual ~Notifier() = default;
    // `message` is GBK. May be called from any thread.
    virtual void showMessage(const Text& message) = 0;
};

}  // namespace velmora
