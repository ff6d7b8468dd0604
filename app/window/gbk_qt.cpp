/*
 * Converts between Qt strings and GBK text by going through UTF-8 both ways.
 */
#include "app/window/gbk_qt.h"

#include "platform/text_codec.h"

namespace velmora {

QString fromGbk(const Text& gbk) { return QString::fromStdString(gbkToUtf8(gbk)); }

Text toGbk(const QString& text) { return utf8ToGbk(text.toStdString()); }

}  // namespace velmora
