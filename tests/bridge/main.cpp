#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The pages come from the stand-in service, which the browser reaches
  // only through the resolver rules of a desktop session.
  if (!qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QLatin1String("--host-resolver-rules"))) {
    std::fprintf(stderr, "run this under tests/e2e/with-desktop, which provides the stand-in service\n");
    return 2;
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
