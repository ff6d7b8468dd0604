// The two API tools of the project menu, "生成API" and "测试所有API".
#include "app/window/main_window.h"

namespace velmora {

void MainWindow::generateApi() {}

void MainWindow::testAllApis() {}

}  // namespace velmora
