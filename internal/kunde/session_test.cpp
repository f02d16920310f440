/*
 * Drives a running agent through workshop connections on loopback. Each starts with the greeting
 * line "QZR1 CTRL <code>\n", answered "OK\n", and then exchanges length-prefixed frames. The
 * Session tests check the immediate status push, the ping echo, chat in both directions,
 * replacement by a newer session, the read limit, a bad length field and how a session ended. The
 * Intake tests check which greetings are accepted, the greeting time limit, the refusal of unknown
 * peers, the rate-limited logging of strangers and the end of the run.
 */
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kunde {
namespace {

using testing::RunningAgent;
using testing::WorkshopClient;

// The status frame's payload is JSON; a payload that does not parse throws and fails the test.
nlohmann::json statusOf(const testing::Frame& f) { return nlohmann::json::parse(f.payload); }

TEST(Session, StartsWithOKAndAnImmediateStatusFrame) {
  RunningAgent ra;
  WorkshopClient w(ra.port);
  auto t0 = Clock::now();
  w.Send("QZR1 CTRL 123456\n");
  EXPECT_EQ(w.ReadLine(), "OK\n");
  auto s = w.ReadFrame();
  ASSERT_TRUE(s);
  // runSession sends the status right after the connection, so it must come before the periodic
  // tick.
  EXPECT_LT(Clock::now() - t0, 1s) << "the first status must not wait for the 2-second tick";
  ASSERT_EQ(s->type, 'S');
  auto j = statusOf(*s);
  EXPECT_EQ(j["werkstatt"], true);
  EXPECT_EQ(j["netz"], true);
  EXPECT_EQ(j["netzText"], "Verbunden mit Quazeno®");
  // sendStatus clears Log and Chat before encoding, so log is null and chat is absent.
  EXPECT_TRUE(j["log"].is_null()) << "the workshop gets no log";
  EXPECT_FALSE(j.contains("chat"));
  EXPECT_TRUE(ra.WaitLog("Techniker von Quazeno® hat sich verbunden"));
  EXPECT_TRUE(ra.agent->Status().Werkstatt);
}

TEST(Session, PingComesBackByteForByte) {
  RunningAgent ra;
  WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w.ReadLine(), "OK\n");
  // The payloads are empty, one byte, bytes with a NUL and greeting-like text, and one of 70000
  // bytes. runSession echoes the payload unchanged as a 'P' frame.
  for (std::string payload : {std::string(), std::string("x"), std::string("\0\xff\n\r" "QZR1", 8),
                              std::string(70000, '\x5a')}) {
    w.SendFrame('p', payload);
    auto pong = w.WaitFrame('P');
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, payload);
  }
}

TEST(Session, ChatTravelsBothWaysCleaned) {
  RunningAgent ra;
  WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w.ReadLine(), "OK\n");
  ASSERT_TRUE(w.WaitFrame('S'));

  // After cleaning, the leading and trailing blanks and the inserted character are gone, and the
  // five newlines become three: "Guten Tag!\n\n\nBis gleich".
  w.SendFrame('C', "  Guten Tag\xe2\x80\xae!\r\n\n\n\n\nBis gleich\t ");
  w.SendFrame('C', " \t\r\n ");  // nothing left after cleaning: not stored
  // Frames are handled in order on one loop, so once the pong arrives both chat frames have been
  // processed.
  w.SendFrame('p', "sync");
  ASSERT_TRUE(w.WaitFrame('P'));

  EXPECT_EQ(ra.agent->SendChat("   ").message(), "Bitte eine Nachricht eingeben.");
  // An empty error means success. The \x01 is stripped and the blanks trimmed, so the workshop
  // receives "Alles klar".
  EXPECT_FALSE(ra.agent->SendChat("  Alles klar\x01  "));
  auto c = w.WaitFrame('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "Alles klar");

  auto chat = ra.agent->Status().Chat;
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].Von, "werkstatt");
  EXPECT_EQ(chat[0].Text, "Guten Tag!\n\n\nBis gleich");
  EXPECT_EQ(chat[1].Von, "kunde");
  EXPECT_EQ(chat[1].Text, "Alles klar");
  EXPECT_EQ(chat[1].Zeit.size(), 5u);
}

TEST(Session, ChatWithoutTechnician) {
  RunningAgent ra;
  EXPECT_EQ(ra.agent->SendChat("   ").message(), "Bitte eine Nachricht eingeben.");
  auto err = ra.agent->SendChat("Hallo?");
  // With no session, SendChat returns ErrNichtVerbunden before anything is spawned, and the chat
  // stays empty.
  EXPECT_TRUE(err.Is(ErrNichtVerbunden()));
  EXPECT_EQ(err.message().rfind("Ihr Techniker ist gerade nicht verbunden. Bitte rufen Sie uns an: ", 0), 0u);
  EXPECT_EQ(err.message().back(), '.');
  EXPECT_TRUE(ra.agent->Status().Chat.empty());
}

TEST(Session, NewerSessionReplacesOlder) {
  RunningAgent ra;
  WorkshopClient first(ra.port);
  first.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(first.ReadLine(), "OK\n");
  ASSERT_TRUE(first.WaitFrame('S'));

  WorkshopClient second(ra.port);
  second.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(second.ReadLine(), "OK\n");
  // The new session's runSession stops the old one, so the first connection must close.
  EXPECT_FALSE(first.WaitFrame('Z')) << "the first connection must be closed";
  EXPECT_TRUE(ra.WaitLog("Techniker hat die Sitzung beendet"));
  EXPECT_EQ(ra.CountLog("Techniker von Quazeno® hat sich verbunden"), 2);
  EXPECT_TRUE(ra.agent->Status().Werkstatt);
  // The old session is no longer current, so it leaves ende alone; how keeps its default and the
  // old session logs the workshop's end.
  EXPECT_EQ(ra.agent->Status().Ende, "") << "the replaced session leaves the end to the current one";

  second.SendFrame('p', "still here");
  auto pong = second.WaitFrame('P');
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "still here");
}

TEST(Session, SilentWorkshopLosesItsSessionAfterTheReadLimit) {
  // The log rounds 300 ms up to whole seconds, so it reads "1 s ohne Nachricht".
  RunningAgent ra({}, [](Timing& t) { t.frameRead = 300ms; });
  WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w.ReadLine(), "OK\n");
  EXPECT_TRUE(ra.WaitLog("Verbindung zum Techniker unterbrochen (1 s ohne Nachricht)", 3000ms));
  EXPECT_FALSE(ra.agent->Status().Werkstatt);
  EXPECT_FALSE(w.WaitFrame('Z'));
}

TEST(Session, BadLengthFieldEndsTheSession) {
  RunningAgent ra;
  WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w.ReadLine(), "OK\n");
  // The reader rejects this length before it reads a payload, and the value appears in the log
  // line.
  w.Send(std::string("\x00\x10\x00\x01", 4));  // 1,048,577
  EXPECT_TRUE(ra.WaitLog("Verbindung zum Techniker unterbrochen (ungültige Rahmenlänge 1048577)"));
  EXPECT_FALSE(w.WaitFrame('Z'));
}

// How a session ended is in the status and the log: the workshop's end in
// order, a lost link, and the customer's own end each in words of their own.
// The next session clears it.
TEST(Session, HowItEndedIsKnown) {
  struct Case {
    const char* name;
    std::function<void(RunningAgent&, WorkshopClient&)> end;
    std::string ende;
    std::string line;     // logged when it ends
    std::string notLine;  // never logged for it
  };
  // With a 1500 ms read limit, the silent case logs "2 s". The reset case's message comes from the
  // error. The customer's end leaves ende empty and logs no line of the workshop's.
  const std::vector<Case> cases{
      {"the workshop closes in order", [](RunningAgent&, WorkshopClient& w) { w.Close(); }, "werkstatt",
       "Techniker hat die Sitzung beendet", "unterbrochen"},
      {"the workshop falls silent", [](RunningAgent&, WorkshopClient&) {}, "verloren",
       "Verbindung zum Techniker unterbrochen (2 s ohne Nachricht)", "Techniker hat die Sitzung beendet"},
      {"the link is reset", [](RunningAgent&, WorkshopClient& w) { w.Reset(); }, "verloren",
       "Verbindung zum Techniker unterbrochen (", "Techniker hat die Sitzung beendet"},
      {"the customer ends", [](RunningAgent& ra, WorkshopClient& w) {
         ra.agent->KundeBeendet();
         w.Close();  // as the node's close ends the connections
       }, "", "Kunde hat die Verbindung beendet", "Techniker hat die Sitzung beendet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAgent ra({}, [](Timing& t) { t.frameRead = 1500ms; });
    {
      WorkshopClient w(ra.port);
      w.Send("QZR1 CTRL 123456\n");
      ASSERT_EQ(w.ReadLine(), "OK\n");
      ASSERT_TRUE(w.WaitFrame('S'));
      EXPECT_EQ(ra.agent->Status().Ende, "");
      c.end(ra, w);
      // This polls up to ten seconds for the session to end before the checks below.
      for (int i = 0; i < 1000 && ra.agent->Status().Werkstatt; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(ra.agent->Status().Werkstatt);
    }
    EXPECT_TRUE(ra.WaitLog(c.line));
    EXPECT_EQ(ra.agent->Status().Ende, c.ende);
    EXPECT_EQ(toJSON(ra.agent->Status())["ende"], c.ende);
    EXPECT_EQ(ra.CountLog(c.notLine), 0);
    // The customer's end leaves ende empty, so there is nothing for a new session to clear.
    if (c.ende.empty()) continue;
    WorkshopClient back(ra.port);
    back.Send("QZR1 CTRL 123456\n");
    ASSERT_EQ(back.ReadLine(), "OK\n");
    ASSERT_TRUE(back.WaitFrame('S'));
    // runSession clears ende as soon as a new session becomes current.
    EXPECT_EQ(ra.agent->Status().Ende, "") << "a new session has not ended";
  }
}

// Every greeting that is not a valid control greeting, and what it gets.
TEST(Intake, GreetingTable) {
  RunningAgent ra;
  struct Case {
    std::string greeting;
    std::string answer;  // "" means closed without a byte
  };
  // A wrong, missing or seven-digit code gets the ERR line. A wrong case, version or verb, a bare
  // magic word, or 300 bytes without a newline is closed without a byte.
  for (const auto& c : std::vector<Case>{
           {"QZR1 CTRL 654321\n", "ERR falscher Auftragscode\n"},
           {"QZR1 CTRL\n", "ERR falscher Auftragscode\n"},
           {"QZR1 CTRL 1234567\n", "ERR falscher Auftragscode\n"},
           {"qzr1 CTRL 123456\n", ""},
           {"QZR2 CTRL 123456\n", ""},
           {"QZR1\n", ""},
           {"QZR1 PING 123456\n", ""},
           {"QZR1 TCP\n", ""},
           {std::string(300, 'A'), ""},
       }) {
    WorkshopClient w(ra.port);
    w.Send(c.greeting);
    if (c.answer.empty()) {
      EXPECT_TRUE(w.ClosedSilently()) << c.greeting.substr(0, 40);
    } else {
      EXPECT_EQ(w.ReadLine(), c.answer) << c.greeting;
      EXPECT_TRUE(w.ClosedSilently()) << c.greeting;
    }
  }
  EXPECT_FALSE(ra.agent->Status().Werkstatt);
}

TEST(Intake, GreetingFormsThatAreAccepted) {
  RunningAgent ra;
  for (std::string g : {"QZR1 CTRL 123456\r\r\n", " \tQZR1\t\tCTRL  123456 extra words\n",
                        "QZR1\xe3\x80\x80" "CTRL 123456\n"}) {
    WorkshopClient w(ra.port);
    w.Send(g);
    EXPECT_EQ(w.ReadLine(), "OK\n") << g;
  }
}

TEST(Intake, FirstFrameInTheSamePacketAsTheGreeting) {
  RunningAgent ra;
  WorkshopClient w(ra.port);
  // The greeting and the first frame arrive in one write. The length 4 covers the type byte 'p'
  // plus "abc", and the bytes read along with the greeting must not be lost.
  w.Send(std::string("QZR1 CTRL 123456\n") + std::string("\x00\x00\x00\x04pabc", 8));
  ASSERT_EQ(w.ReadLine(), "OK\n");
  auto pong = w.WaitFrame('P');
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "abc");
}

TEST(Intake, LateGreetingIsClosedWithoutAnswer) {
  // The greeting limit is 300 ms, and this greeting never ends with a newline.
  RunningAgent ra({}, [](Timing& t) { t.greeting = 300ms; });
  WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL");
  EXPECT_TRUE(w.ClosedSilently());
}

TEST(Intake, StrangerIsRefusedBeforeAnyByteIsRead) {
  RunningAgent ra;
  WorkshopClient w(ra.port, "127.0.0.2");
  w.Send("QZR1 CTRL 123456\n");
  EXPECT_TRUE(w.ClosedSilently());
  EXPECT_TRUE(ra.WaitLog("Fremde Verbindung abgelehnt (127.0.0.2:" + std::to_string(w.localPort()) + ")"));
  EXPECT_FALSE(ra.agent->Status().Werkstatt);
}

// A flood of strangers gets one line each interval: the first is logged with
// its address, the others are counted and their number logged once the
// interval has passed, or at the run's end. Every stranger is accounted for.
TEST(Intake, StrangersAreLoggedOncePerIntervalWithACount) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    bool stopFirst;  // the run ends before the interval is over
  };
  // With a one-hour interval, the run is stopped first, so the count can only come from the run's
  // end. With 200 ms, it must come once the interval passes.
  for (const Case& c : {Case{"the count at the end", 1h, true}, Case{"the count after the interval", 200ms, false}}) {
    SCOPED_TRACE(c.name);
    RunningAgent ra({}, [&](Timing& t) { t.strangerLogEvery = c.every; });
    constexpr int kStrangers = 20;
    for (int k = 0; k < kStrangers; ++k) {
      WorkshopClient w(ra.port, "127.0.0.2");
      EXPECT_TRUE(w.ClosedSilently());
    }
    if (c.stopFirst) ra.Stop();
    const std::string counted = "Fremde Verbindungen abgelehnt: ";
    auto accounted = [&] {
      int n = 0;
      for (const auto& l : ra.Lines()) {
        if (l.find("Fremde Verbindung abgelehnt (127.0.0.2:") != std::string::npos) ++n;
        // Each line with the address accounts for one stranger, and each count line adds its
        // number, so the total must reach 20.
        if (auto at = l.find(counted); at != std::string::npos) n += std::stoi(l.substr(at + counted.size()));
      }
      return n;
    };
    // Without the run's end, the count must come by itself.
    for (int i = 0; i < 300 && accounted() < kStrangers; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(accounted(), kStrangers);
    const auto single = ra.CountLog("Fremde Verbindung abgelehnt (127.0.0.2:");
    EXPECT_GE(single, 1) << "the first one is logged with its address";
    if (c.stopFirst) {  // all within one interval: one line, and one count
      EXPECT_EQ(single, 1);
      // All 20 strangers fall within one interval: one line carries an address and one count line
      // says "19 weitere".
      EXPECT_EQ(ra.CountLog(counted + std::to_string(kStrangers - 1) + " weitere"), 1);
    }
  }
}

TEST(Intake, AllowAnyPeerSkipsTheLookup) {
  // With AllowAnyPeer set, an unknown address is accepted, and no stranger line is logged.
  RunningAgent ra(Config{.AllowAnyPeer = true});
  WorkshopClient w(ra.port, "127.0.0.2");
  w.Send("QZR1 CTRL 123456\n");
  EXPECT_EQ(w.ReadLine(), "OK\n");
  EXPECT_EQ(ra.CountLog("Fremde Verbindung"), 0);
}

TEST(Intake, EndOfRunClosesTheListenerAndRunReturnsNone) {
  RunningAgent ra;
  ra.Stop();
  EXPECT_FALSE(ra.result) << ra.result.message();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  // The connect must fail, since the listener closes when the run ends.
  s.connect({asio::ip::make_address("127.0.0.1"), ra.port}, ec);
  EXPECT_TRUE(ec) << "nobody may listen after the run";
}

}  // namespace
}  // namespace kunde
