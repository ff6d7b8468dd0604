#pragma once
// The window's text boundary: Qt speaks UTF-16, the rest of the program GBK.
#include <QString>

#include "platform/text.h"

namespace velmora {

// A GBK text as Qt shows it (bad sequences become '?').
QString fromGbk(const Text& gbk);
// A Qt text in GBK (characters without a GBK form become '?').
Text toGbk(const QString& text);

}  // namespace velmora
