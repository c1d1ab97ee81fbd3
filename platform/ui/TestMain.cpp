// The main of widget tests: an offscreen application (unless a display was chosen), the dispatch main
// queue inside its event loop, then every test.
#include "platform/ui/MainQueue.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ui::attachMainQueue(&application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
