// The word that the network may be back, from a stand-in of logind on a
// private bus that plays the system bus (DBUS_SYSTEM_BUS_ADDRESS, set by the
// test's command): only the owner of org.freedesktop.login1 is heard, and
// only its news that the system is back from sleep.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/qt/network_watch.h"

namespace k7m::shell::qt {
namespace {

QDBusConnection connect_as(const char* name) {
  return QDBusConnection::connectToBus(QString::fromLocal8Bit(std::getenv("DBUS_SYSTEM_BUS_ADDRESS")),
                                       QString::fromLatin1(name));
}

void prepare_for_sleep(QDBusConnection& from, bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
  signal << start;
  ASSERT_TRUE(from.send(signal));
  // The bus takes one connection's messages in order: once this call is
  // answered, the signal has gone out to its listeners.
  ASSERT_TRUE(from.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
}

// Everything the bus has sent the watch so far has been handled: the
// answer to a call on the watch's own connection comes after it.
void handled_so_far() {
  ASSERT_TRUE(QDBusConnection::systemBus().interface()->isServiceRegistered(
      QStringLiteral("org.freedesktop.DBus")));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

TEST(NetworkWatch, OnlyLogindsOwnWordOfAResumeCounts) {
  ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
  int news = 0;
  NetworkWatch watch([&news] { ++news; }, nullptr);
  QDBusConnection logind = connect_as("logind");
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
  QDBusConnection other = connect_as("other");
  handled_so_far();
  const int before = news;

  // Another program on the bus says the same: not heard.
  prepare_for_sleep(other, false);
  // logind: going to sleep, then back.
  prepare_for_sleep(logind, true);
  handled_so_far();
  EXPECT_EQ(news, before);
  prepare_for_sleep(logind, false);
  handled_so_far();
  EXPECT_EQ(news, before + 1);
}

}  // namespace
}  // namespace k7m::shell::qt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
