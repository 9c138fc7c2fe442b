// The forwarders and the LULD task driven directly through their channels,
// which is how a transport feeds them.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

// ---------------------------------------------------------------------------
// Forwarders, fed through their channels

class Forwarders : public Backend {
 protected:
  // Leaves a fresh channel set, the symbol and an empty book in place but starts no task. Tests
  // start the forwarders themselves, so they can fill the channels first and have the whole
  // backlog waiting at the first tick.
  void SetUp() override {
    Backend::SetUp();
    auto [s, r] = make_relay_channels();
    senders = std::move(s);
    receivers = std::move(r);
    runtime.run(state->symbol.set(std::optional<std::string>("ABC")));
    runtime.run(state->book.set(L2Book("ABC")));
  }
  // The tasks capture the fixture by pointer, so they have to be over before the base class and
  // the members go. A handle that was never started tests false and is skipped. The LULD task
  // listens to luld_stop, which is not signalled here, so its end comes from cancel_and_join.
  void TearDown() override {
    stop.send(true);
    for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task, &luld_task})
      if (*t) runtime.run(t->cancel_and_join());
    Backend::TearDown();
  }

  // The depth forwarder on the live 100 ms tick, or (driven) on ticks the
  // test hands over with tick().
  void start_depth(bool driven = false) {
    std::shared_ptr<DepthTick> pace;
    if (driven) pace = driven_tick;
    else pace = std::make_shared<LiveTick>();
    // The receiver is moved out of the fixture, so this forwarder can be started once per test.
    depth_task = TaskHandle::spawn(runtime.executor(), [this, pace] {
      return ws_depth_background(shell, state, std::move(receivers.depth), stop.subscribe(), pace);
    });
  }
  // Hands `n` ticks to the driven depth forwarder, one after the other, each
  // once the one before is handled.
  void tick(int n = 1) {
    // run blocks until the tick has been handled, so after tick() a test can count events at once
    // without sleeping.
    for (int i = 0; i < n; ++i) runtime.run(driven_tick->run());
  }
  std::shared_ptr<DrivenTick> driven_tick = std::make_shared<DrivenTick>();
  // Each forwarder takes over its own receiver, so this too works once per test. The volume
  // forwarder gets no shell because it only writes to the state; the status forwarder gets no
  // state because it only passes texts on.
  void start_others() {
    trades_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_trades_background(shell, state, std::move(receivers.trade), stop.subscribe(),
                                  std::make_shared<LiveTick>());
    });
    volume_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_rtvolume_background(state, std::move(receivers.rt_volume), stop.subscribe());
    });
    info_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_info_background(shell, state, std::move(receivers.company_info), stop.subscribe());
    });
    status_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_status_background(shell, std::move(receivers.depth_status), stop.subscribe());
    });
  }
  // The symbol given here is the one the task puts in its events, whatever state->symbol holds.
  // The task has its own stop signal, so it can be ended while the others go on.
  void start_luld(const std::string& symbol = "ABC") {
    luld_task = TaskHandle::spawn(runtime.executor(), [this, symbol] {
      return luld_multiplexed_background(shell, state, symbol, std::move(receivers.luld), luld_stop.subscribe());
    });
  }

  // Blocks until the channel has taken the item. ASSERT_TRUE returns from this helper only: a
  // failed send marks the test as failed, but the calling test runs on.
  template <class T>
  void send(Sender<T>& to, T item) {
    ASSERT_TRUE(runtime.run(to.send(std::move(item))));
  }
  // The position counts entries on one side of the book, not price levels: two venues at the same
  // price take two positions. The parameter order here differs from the field order of
  // DepthUpdate.
  void send_depth(DepthSide side, int32_t pos, double price, int64_t size, std::string venue,
                  DepthOperation op = DepthOperation::Insert) {
    send(senders.depth, DepthUpdate{std::move(venue), price, size, pos, side, op});
  }
  // Dropping a sender closes its channel, which is how the tests play the end of the transport.
  RelaySenders senders;
  RelayReceivers receivers;
  StopSender stop;
  StopSender luld_stop;
  TaskHandle depth_task, trades_task, volume_task, info_task, status_task, luld_task;
};

TEST_F(Forwarders, NothingIsEmittedWhileNothingChanges) {
  start_depth(true);
  tick(4);
  EXPECT_TRUE(recorder->events("depth-update").empty());
}

TEST_F(Forwarders, ADepthChangeRedrawsOnceWithoutNewOperations) {
  // All twelve inserts are queued before the forwarder starts, so the first tick finds them as one
  // burst. Ten levels are shown, two stay hidden.
  for (int i = 0; i < 12; ++i) send_depth(DepthSide::Bid, i, 50.0 - i, 100, "V");
  start_depth(true);
  tick();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  tick(2);
  ASSERT_EQ(recorder->events("depth-update").size(), 1u);  // one emission for the burst
  EXPECT_EQ(json::parse(recorder->events("depth-update")[0].json)["bids"].size(), 10u);

  // The eleventh level is already in the book, so the new depth alone has to cause the redraw.
  // update_count stays at 12 below because no operation was added.
  ASSERT_TRUE(cmd("set_depth", {{"depth", 11}}).has_value());
  tick();
  ASSERT_TRUE(recorder->wait_until([](auto& ev) {
    int n = 0;
    for (auto& e : ev) n += e.name == "depth-update";
    return n == 2;
  }));
  tick(2);
  const auto updates = recorder->events("depth-update");
  ASSERT_EQ(updates.size(), 2u);
  const json second = json::parse(updates[1].json);
  EXPECT_EQ(second["bids"].size(), 11u);
  EXPECT_EQ(second["update_count"], 12);
}

TEST_F(Forwarders, AnyDepthSendsAtMostTheLadderCap) {
  // set_depth with the largest value once made every depth-update carry the
  // whole book: the depth is kept as given, the ladder stops at the cap.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  // 200 levels more than the cap on each side, so a ladder that ignored the cap would show up in
  // the sizes checked below.
  constexpr int kLevels = static_cast<int>(L2Book::kMaxLadderLevels) + 200;
  ASSERT_TRUE(cmd("set_depth", {{"depth", kHuge}}).has_value());
  start_depth();
  for (int i = 0; i < kLevels; ++i) {
    // Bid prices rise with the position, so the best bid is the last one inserted. The ladder must
    // therefore start at 1.0 + (kLevels - 1) * 0.01, not at position 0.
    send_depth(DepthSide::Bid, i, 1.0 + i * 0.01, 100, "V");
    send_depth(DepthSide::Ask, i, 100.0 + i * 0.01, 100, "V");
  }
  // The live tick may emit the book while it is still filling, so wait for the update that counts
  // the inserts of both sides.
  ASSERT_TRUE(recorder->wait_until([&](auto& ev) {
    for (auto& e : ev)
      if (e.name == "depth-update" && json::parse(e.json)["update_count"] == 2 * kLevels) return true;
    return false;
  }));
  const json last = json::parse(recorder->events("depth-update").back().json);
  EXPECT_EQ(last["bids"].size(), L2Book::kMaxLadderLevels);
  EXPECT_EQ(last["asks"].size(), L2Book::kMaxLadderLevels);
  EXPECT_DOUBLE_EQ(last["bids"][0]["price"].get<double>(), 1.0 + (kLevels - 1) * 0.01);
  EXPECT_DOUBLE_EQ(last["asks"][0]["price"].get<double>(), 100.0);
  EXPECT_EQ(value_of(cmd("get_state"))["depth"], kHuge);
}

TEST_F(Forwarders, DepthUpdatePayloadSamplesTheShownLevels) {
  // Twelve bid levels of 30 (two venues at the top), two ask levels of 50.
  // At depth 10 the shown bid total is 300 against 100 asked: pressure 3,
  // imbalance 0.5. The whole book (360 against 100) would give 3.6.
  send_depth(DepthSide::Bid, 0, 100.0, 10, "ARCA");
  send_depth(DepthSide::Bid, 1, 100.0, 20, "NSDQ");
  // Positions start at 2 because the two venues at 100.0 hold 0 and 1. The eleven levels run from
  // 99.75 down to 97.25.
  for (int i = 1; i < 12; ++i) send_depth(DepthSide::Bid, i + 1, 100.0 - 0.25 * i, 30, "EDGX");
  send_depth(DepthSide::Ask, 0, 100.5, 50, "BATS");
  send_depth(DepthSide::Ask, 1, 100.75, 50, "IEX");
  send_depth(DepthSide::Ask, 2, 101.0, 70, "IEX");
  // A delete goes by side and position; price, size and venue are left blank. It takes out the 70
  // at 101.0, which brings the ask total back to 100.
  send_depth(DepthSide::Ask, 2, 0.0, 0, "", DepthOperation::Delete);
  // Set straight into the state because the volume forwarder is not running in this test.
  runtime.run(state->total_volume.set(12345.0));
  runtime.run(state->vwap.set(100.125));
  start_depth();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());

  // The payload is compared as text, so key order and number format count too. NSDQ with 20 is
  // expected ahead of ARCA with 10, although ARCA was inserted first.
  std::string bids;
  bids += R"({"price":100.0,"total_size":30,"exchanges":[["NSDQ",20],["ARCA",10]]})";
  // Nine more levels of 30 join the one at 100.0: ten shown, 300 in total. The last two bid levels
  // must not appear.
  for (int i = 1; i < 10; ++i) {
    nlohmann::ordered_json level;
    level["price"] = 100.0 - 0.25 * i;
    level["total_size"] = 30;
    level["exchanges"] = nlohmann::ordered_json::array({nlohmann::ordered_json::array({"EDGX", 30})});
    bids += "," + level.dump();
  }
  // 2 + 11 bid inserts, 3 ask inserts and 1 delete make the update_count of 17. The 0.5 figures
  // are (300 - 100) / (300 + 100), and the spread is 100.5 - 100.0.
  const std::string expected =
      R"({"bids":[)" + bids +
      R"(],"asks":[{"price":100.5,"total_size":50,"exchanges":[["BATS",50]]},)"
      R"({"price":100.75,"total_size":50,"exchanges":[["IEX",50]]}],)"
      R"("spread":0.5,"best_bid":100.0,"best_ask":100.5,"update_count":17,)"
      R"("pressure":3.0,"pressure_z":null,"cum100":0.5,"cum20":0.5,"cum5":0.5,"upticks":0,"downticks":0,)"
      R"("total_volume":12345.0,"vwap":100.125})";
  EXPECT_EQ(recorder->events("depth-update")[0].json, expected);
}

TEST_F(Forwarders, BidsOnlyAndCrossedBooks) {
  start_depth();
  send_depth(DepthSide::Bid, 0, 10.0, 100, "A");
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  json p = json::parse(recorder->events("depth-update")[0].json);
  // With no asks there is no price to report, so best ask and spread are null, while the pressure
  // is 1.0 and not a division by zero.
  EXPECT_EQ(p["best_ask"], nullptr);
  EXPECT_EQ(p["spread"], nullptr);
  EXPECT_EQ(p["pressure"], 1.0);

  send_depth(DepthSide::Ask, 0, 9.5, 100, "B");  // crossed: the spread goes negative, as is
  ASSERT_TRUE(recorder->wait_for("depth-update", 0, [](const std::string& j) { return json::parse(j)["update_count"] == 2; }));
  // Index 1 is certain to be this update: the first emission was awaited before the ask was sent,
  // and only one operation followed it.
  p = json::parse(recorder->events("depth-update")[1].json);
  EXPECT_EQ(p["spread"], -0.5);
  EXPECT_EQ(p["update_count"], 2);
}

TEST_F(Forwarders, AFloodCostsAtMostOneEmissionPerTick) {
  constexpr int kOps = 30000;
  const auto started = Clock::now();
  start_depth();
  // The transport's side: send as fast as the channel takes them.
  runtime.run([](Sender<DepthUpdate>& tx) -> asio::awaitable<void> {
    for (int i = 0; i < kOps; ++i) {
      // i % 40 has the same parity as i, so bids use only odd positions and asks only even ones.
      // Every operation is an Update, on a book that starts empty, and each still has to be
      // counted in update_count.
      DepthUpdate op{"V", 10.0 + (i % 40) * 0.01, 100 + i % 7, i % 40, i % 2 ? DepthSide::Bid : DepthSide::Ask,
                     DepthOperation::Update};
      co_await tx.send(std::move(op));
    }
  }(senders.depth), 60s);
  ASSERT_TRUE(recorder->wait_for("depth-update", 0, [](const std::string& j) {
    return json::parse(j)["update_count"] == kOps;
  }).has_value());
  std::this_thread::sleep_for(300ms);  // quiet again: nothing more
  const auto observed = Clock::now() - started;
  const auto updates = recorder->events("depth-update");
  // The clock started before the forwarder did, so this is an upper bound on the ticks it can have
  // seen. An observed 1250 ms, for example, allows 1250 / 100 + 1 = 13 emissions.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(observed).count() / 100 + 1;
  EXPECT_GE(updates.size(), 1u);
  EXPECT_LE(static_cast<long>(updates.size()), ticks);
  EXPECT_EQ(json::parse(updates.back().json)["update_count"], kOps);
}

TEST_F(Forwarders, HeatmapColumnsCarryTheWholeBookByLevelOnlyWhileTheViewIsOn) {
  // 230 bid levels (over the cap), the top ones shared by two venues, and 40
  // ask levels (all of them beyond the display depth of 10); one bid entry
  // updated and one deleted, so the book is not just what was inserted.
  std::map<int64_t, int64_t> bid_book, ask_book;  // level key -> summed size
  // Prices become whole ten-thousandths, so 49.99 is 499900. Rounding lets a price computed here
  // and one read back from JSON meet on the same key despite floating-point error.
  const auto key = [](double price) { return std::llround(price * 10000.0); };
  // Runs over entries, not levels: the top 20 levels take two positions each, so the 230 levels
  // fill 250 positions.
  int32_t pos = 0;
  for (int i = 0; i < 230; ++i) {
    const double price = 50.0 - i * 0.01;
    send_depth(DepthSide::Bid, pos++, price, 100 + i, "NSDQ");
    bid_book[key(price)] += 100 + i;
    if (i < 20) {
      send_depth(DepthSide::Bid, pos++, price, 7, "ARCA");
      bid_book[key(price)] += 7;
    }
  }
  // Position 0 is the NSDQ entry at 50.0. With the 7 from ARCA the level now sums to 1007.
  send_depth(DepthSide::Bid, 0, 50.0, 1000, "NSDQ", DepthOperation::Update);  // was 100
  bid_book[key(50.0)] += 900;
  // Positions 0 and 1 are the two venues at 50.0, so position 2 is NSDQ at 49.99 with 100 + 1 =
  // 101. ARCA's 7 remains there, so the level stays and the book keeps 230 bid levels.
  send_depth(DepthSide::Bid, 2, 0.0, 0, "", DepthOperation::Delete);  // 49.99 NSDQ 101 goes
  bid_book[key(49.99)] -= 101;
  for (int i = 0; i < 40; ++i) {
    const double price = 50.01 + i * 0.01;
    send_depth(DepthSide::Ask, i, price, 200, "BATS");
    ask_book[key(price)] += 200;
  }
  start_depth(true);
  tick();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  tick(2);
  EXPECT_TRUE(recorder->events("heatmap-column").empty());  // off: nothing, whatever the book does

  ASSERT_TRUE(cmd("set_heatmap_enabled", {{"enabled", true}}).has_value());
  tick();
  ASSERT_TRUE(recorder->wait_for("heatmap-column").has_value());
  const json col = json::parse(recorder->events("heatmap-column")[0].json);
  // Parsed a second time because the plain json type sorts its keys; only ordered_json shows the
  // order in which they were sent.
  const auto ordered = nlohmann::ordered_json::parse(recorder->events("heatmap-column")[0].json);
  std::vector<std::string> order;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"time", "best_bid", "best_ask", "bid_prices", "bid_sizes", "ask_prices",
                                             "ask_sizes"}));
  EXPECT_EQ(col["best_bid"], 50.0);
  EXPECT_EQ(col["best_ask"], 50.01);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(col["time"].get<double>(), static_cast<double>(now_ms), 5000.0);

  // Bids: the best 200 levels, highest first, each the sum of its venues.
  const auto& bp = col["bid_prices"];
  const auto& bs = col["bid_sizes"];
  ASSERT_EQ(bp.size(), kHeatmapLevelCap);
  ASSERT_EQ(bs.size(), kHeatmapLevelCap);
  // The map sorts by ascending price, so walking it backwards gives the best bid first. The 30
  // lowest of the 230 levels are never reached.
  auto level = bid_book.rbegin();
  for (std::size_t i = 0; i < bp.size(); ++i, ++level) {
    EXPECT_EQ(key(bp[i].get<double>()), level->first) << i;
    EXPECT_EQ(bs[i].get<int64_t>(), level->second) << i;
  }
  // Asks: every level (under the cap), lowest first; the column's total is
  // the book's total.
  const auto& ap = col["ask_prices"];
  const auto& as = col["ask_sizes"];
  ASSERT_EQ(ap.size(), 40u);
  int64_t ask_total = 0;
  for (std::size_t i = 0; i < ap.size(); ++i) {
    ask_total += as[i].get<int64_t>();
    if (i > 0) {
      EXPECT_LT(ap[i - 1].get<double>(), ap[i].get<double>());
    }
  }
  EXPECT_EQ(ask_total, 40 * 200);
  // The levels the ladder shows are the column's first ones, with equal totals.
  const json ladder = json::parse(recorder->events("depth-update").back().json);
  // The book has not changed since the last depth-update, so the ladder and the column describe
  // the same state although they came from different ticks.
  for (std::size_t i = 0; i < ladder["bids"].size(); ++i) {
    EXPECT_EQ(ladder["bids"][i]["price"], bp[i]);
    EXPECT_EQ(ladder["bids"][i]["total_size"], bs[i]);
  }

  // One column per tick while on, the book changing or not; none once off.
  tick(4);
  // One tick before and four now should make five columns; the bounds leave a little room around
  // that.
  const std::size_t on = recorder->events("heatmap-column").size();
  EXPECT_GE(on, 3u);
  EXPECT_LE(on, 6u);
  ASSERT_TRUE(cmd("set_heatmap_enabled", {{"enabled", false}}).has_value());
  tick();
  // Counted after one tick with the view off, so that only the three ticks that follow have to
  // stay silent.
  const std::size_t after_off = recorder->events("heatmap-column").size();
  tick(3);
  EXPECT_EQ(recorder->events("heatmap-column").size(), after_off);
}

TEST_F(Forwarders, VolumeItemsAreTakenNumberByNumber) {
  start_others();
  // One item as sent, then the state expected after it. The rows build on each other: a number
  // that is not positive leaves the value from the row before.
  struct Case {
    double volume, vwap;
    double want_volume, want_vwap;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {1000, 25.25, 1000, 25.25},  // both positive
      {0, 25.5, 1000, 25.5},       // zero volume kept
      {-5, nan, 1000, 25.5},       // negative and NaN kept
      {2000, 0, 2000, 25.5},       // zero VWAP kept
      {nan, -1, 2000, 25.5},
      {3000, 26, 3000, 26},
  };
  for (const auto& c : cases) {
    // The volume channel uses the same item type as the LULD channel; here the first number is the
    // volume and the second the VWAP.
    send(senders.rt_volume, LuldUpdate{c.volume, c.vwap});
    // The volume forwarder has no event of its own: poll the state. Items
    // are handled in order, so a case that keeps the values is checked for
    // good by the case after it.
    const auto end = Clock::now() + 5s;
    // No case expects -1, so a value that was never read cannot pass. On a timeout the checks
    // below show the last values seen.
    double v = -1, w = -1;
    while (Clock::now() < end) {
      v = runtime.run(state->total_volume.get());
      w = runtime.run(state->vwap.get());
      if (v == c.want_volume && w == c.want_vwap) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(v, c.want_volume) << c.volume << "," << c.vwap;
    EXPECT_EQ(w, c.want_vwap) << c.volume << "," << c.vwap;
  }
  // The next depth-update carries them.
  start_depth();
  // No depth operation is sent in this test, so the flag is raised by hand to make the forwarder
  // emit.
  state->depth_dirty.store(true);
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  const json p = json::parse(recorder->events("depth-update")[0].json);
  EXPECT_EQ(p["total_volume"], 3000.0);
  EXPECT_EQ(p["vwap"], 26.0);
}

TEST_F(Forwarders, TradesStatusTextsAndCompanyInformation) {
  start_others();
  send(senders.trade, TradeUpdate{"2024-01-02T09:30:00.123Z", "ARCA", 10.5, 200});
  // A negative price and size and an empty venue pass through unchanged: the forwarder does not
  // filter trades.
  send(senders.trade, TradeUpdate{"x", "", -1.25, -3});
  send(senders.depth_status, std::string("Depth feed delayed"));
  send(senders.depth_status, std::string());
  send(senders.company_info, std::optional<CompanyInfo>(CompanyInfo{"Acme \"Corp\"", "Industrials", ""}));
  // Two trades, two status texts and one company item. They come from separate tasks, so only the
  // order within one kind is fixed and the checks go kind by kind.
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 5; }));

  const auto trades = recorder->events("trade-update");
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].json, R"({"time":"2024-01-02T09:30:00.123Z","price":10.5,"size":200,"exchange":"ARCA"})");
  EXPECT_EQ(trades[1].json, R"({"time":"x","price":-1.25,"size":-3,"exchange":""})");
  const auto status = recorder->events("depth-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].json, R"("Depth feed delayed")");
  EXPECT_EQ(status[1].json, R"("")");
  const auto info = recorder->events("company-info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].json, R"({"long_name":"Acme \"Corp\"","industry":"Industrials","category":""})");
  // Read without polling right after the event, so the forwarder has to store the information
  // before it emits.
  EXPECT_EQ(value_of(cmd("get_state"))["company_info"].dump(),
            R"({"long_name":"Acme \"Corp\"","industry":"Industrials","category":""})");
}

TEST_F(Forwarders, ACompanyItemWithoutInformationEndsItsTask) {
  start_others();
  send(senders.company_info, std::optional<CompanyInfo>());
  const auto end = Clock::now() + 5s;
  while (!info_task.finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(info_task.finished());
  // Later information of this connection goes nowhere.
  std::optional<CompanyInfo> later = CompanyInfo{"Late", "", ""};
  // The ended task took its receiver with it, so the channel is closed and the send is refused.
  EXPECT_FALSE(senders.company_info.try_send(later));
  EXPECT_TRUE(senders.company_info.closed());
  // The other forwarders go on.
  send(senders.trade, TradeUpdate{"t", "", 1.0, 1});
  ASSERT_TRUE(recorder->wait_for("trade-update").has_value());
  EXPECT_TRUE(recorder->events("company-info").empty());
  EXPECT_EQ(state_json()["company_info"], nullptr);
}

TEST_F(Forwarders, TheEndOfTheRelayStreamIsReportedOnceByTheDepthForwarder) {
  LogCapture logs;
  // Set by hand so that the check for false further down proves that the forwarder cleared it.
  runtime.run(state->connected.set(true));
  start_depth();
  start_others();
  runtime.run(state->luld_enabled.set(true));
  start_luld();
  // Waiting here makes this event the first one. After that the channels close together and the
  // order of events is open.
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  senders = RelaySenders{};  // the transport ends: every channel closes
  ASSERT_TRUE(recorder->wait_for("connection-status").has_value());
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 3; }));
  // Time for a second report to show up, if any other forwarder were to send one.
  std::this_thread::sleep_for(100ms);
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].json, R"({"connected":true})");
  std::vector<std::string> rest = {events[1].name + " " + events[1].json, events[2].name + " " + events[2].json};
  // The depth and LULD tasks end independently, so their last events may come either way round;
  // sorting puts connection-status first.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest[0], R"(connection-status {"connected":false,"symbol":"ABC","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(rest[1], R"(luld-connection-status {"connected":false})");
  EXPECT_FALSE(runtime.run(state->connected.get()));
  EXPECT_EQ(logs.count("WS depth stream ended"), 1);
  EXPECT_EQ(logs.count("WS depth background task shutting down"), 0);
  for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task}) {
    const auto end = Clock::now() + 5s;
    while (!t->finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(t->finished());
  }
}

TEST_F(Forwarders, AStopSignalOfFalseKeepsThemRunningAndTrueEndsThem) {
  LogCapture logs;
  start_depth();
  start_others();
  // What counts is the value sent, not the fact that something was sent. The trade and the depth
  // operation below show that both forwarders are still working.
  stop.send(false);
  std::this_thread::sleep_for(50ms);
  send(senders.trade, TradeUpdate{"t", "", 1.0, 1});
  send_depth(DepthSide::Bid, 0, 1.0, 1, "A");
  ASSERT_TRUE(recorder->wait_for("trade-update").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  stop.send(true);
  ASSERT_TRUE(logs.wait_for("WS depth background task shutting down"));
  for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task}) {
    const auto end = Clock::now() + 5s;
    while (!t->finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(t->finished());
  }
  // An end that was asked for takes another path than a lost stream: its own log line and no
  // connection-status event.
  EXPECT_EQ(logs.count("WS depth stream ended"), 0);
  EXPECT_TRUE(recorder->events("connection-status").empty());
}

// ---------------------------------------------------------------------------
// LULD band task

TEST_F(Forwarders, LuldTaskReportsTheFeedAndForwardsBands) {
  runtime.run(state->luld_enabled.set(true));
  // ABAT differs from the ABC in the state, so the events below show which of the two symbols the
  // task uses.
  start_luld("ABAT");
  send(senders.luld, LuldUpdate{11.5, 9.25});
  send(senders.luld, LuldUpdate{0.0, -1.0});  // forwarded without any check
  // The stop is held back until both bands have arrived, so it cannot overtake an item still in
  // the channel.
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 3; }));
  luld_stop.send(true);
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 4; }));
  const auto ev = recorder->events();
  EXPECT_EQ(ev[0].name + ev[0].json, R"(luld-connection-status{"connected":true})");
  EXPECT_EQ(ev[1].name + ev[1].json, R"(luld-update{"symbol":"ABAT","limit_up":11.5,"limit_down":9.25,"indicator":null})");
  EXPECT_EQ(ev[2].name + ev[2].json, R"(luld-update{"symbol":"ABAT","limit_up":0.0,"limit_down":-1.0,"indicator":null})");
  EXPECT_EQ(ev[3].name + ev[3].json, R"(luld-connection-status{"connected":false})");
}

TEST_F(Forwarders, LuldTaskWhenDisabledOnlyReportsItsEnd) {
  start_luld();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder->size(), 0u);
  luld_stop.send(false);  // not a stop
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(luld_task.finished());
  // Resetting this one sender closes only the LULD channel. The task then reports the feed as off,
  // although it never reported it as on.
  senders.luld.reset();  // the transport ended
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  EXPECT_EQ(recorder->events()[0].json, R"({"connected":false})");
}

TEST_F(Forwarders, StopLuldTaskLetsTheTaskSayTheFeedIsOff) {
  LogCapture logs;
  runtime.run(state->luld_enabled.set(true));
  StopSender s;
  // Subscribed before the sender moves into the state, where stop_luld_task will look for it. The
  // fixture's own luld_stop plays no part here.
  StopReceiver r = s.subscribe();
  runtime.run(state->luld_stop.set(std::optional<StopSender>(std::move(s))));
  auto rx = std::move(receivers.luld);
  TaskHandle task = TaskHandle::spawn(runtime.executor(), [this, rx = std::move(rx), r]() mutable {
    return luld_multiplexed_background(shell, state, "ABC", std::move(rx), std::move(r));
  });
  // The state gets a copy of the handle, so the local one can still be asked whether the task has
  // finished.
  runtime.run(state->luld_task.set(std::optional<TaskHandle>(task)));
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  runtime.run(stop_luld_task(state));
  // By the time stop_luld_task returns, the task has ended and said so.
  EXPECT_TRUE(task.finished());
  const auto ev = recorder->events("luld-connection-status");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].json, R"({"connected":false})");
  EXPECT_EQ(logs.count("LULD WS disconnected"), 1);
  // Both slots must be empty again afterwards, so that no stale stop sender or task handle stays
  // behind in the state.
  EXPECT_FALSE(runtime.run([](AppState& s) -> asio::awaitable<bool> {
    auto stop = co_await s.luld_stop.lock();
    auto task = co_await s.luld_task.lock();
    co_return stop->has_value() || task->has_value();
  }(*state)));
}

}  // namespace
}  // namespace kestrix::gui::test
