// @ts-check
/*
 * The payloads of the backend's events and the replies of its commands, as
 * the backend writes them (kestrix-gui/src/lib: payloads.hpp, feed_health.hpp,
 * heatmap.hpp, replay.hpp, session_recorder.hpp, prefs.hpp). Types only: the
 * page's modules name them in JSDoc (import('./payloads.js').DepthUpdate);
 * nothing loads this file, and the shell does not embed it.
 *
 * The page still checks every value it uses (a payload is outside input):
 * these say what the backend sends, not what the page may assume.
 */

/**
 * A price level of a ladder side: its venues as [venue, size] pairs (venue ""
 * for the level-1 quote), best venue first.
 * @typedef {object} Level
 * @property {number} price
 * @property {number} total_size
 * @property {Array<[string, number]>} exchanges
 */

/**
 * depth-update: the ladder at the display depth and the statistics, at most
 * once per 100 ms.
 * @typedef {object} DepthUpdate
 * @property {Level[]} bids best (highest) first
 * @property {Level[]} asks best (lowest) first
 * @property {number | null} spread
 * @property {number | null} best_bid
 * @property {number | null} best_ask
 * @property {number} update_count
 * @property {number} pressure
 * @property {number | null} pressure_z
 * @property {number} cum100
 * @property {number} cum20
 * @property {number} cum5
 * @property {number} upticks
 * @property {number} downticks
 * @property {number} total_volume
 * @property {number} vwap
 */

/**
 * trade-update: one print.
 * @typedef {object} TradeUpdate
 * @property {string} time the trade's time as the relay wrote it
 * @property {number} price
 * @property {number} size
 * @property {string} exchange
 */

/**
 * connection-status.
 * @typedef {object} ConnectionStatus
 * @property {boolean} connected
 * @property {string | null} symbol
 * @property {number} ibkr_rows
 * @property {'ws' | 'quic' | 'replay' | null} protocol
 */

/**
 * company-info (and get_state's company_info).
 * @typedef {object} CompanyInfo
 * @property {string} long_name
 * @property {string} industry
 * @property {string} category
 */

/**
 * luld-update: the limit-up/limit-down band.
 * @typedef {object} LuldUpdate
 * @property {string} symbol
 * @property {number} limit_up
 * @property {number} limit_down
 * @property {string | null} indicator
 */

/**
 * luld-connection-status.
 * @typedef {object} LuldConnectionStatus
 * @property {boolean} connected
 */

/**
 * depth-status: a text about the depth feed ("" clears it).
 * @typedef {string} DepthStatus
 */

/**
 * A carried-over book entry: side, price, venue, size.
 * @typedef {['bid' | 'ask', number, string, number]} CarriedEntry
 */

/**
 * feed-health: whether the book on the page can be trusted; at most once a
 * second, and at once on every change of state, epoch, reconnects, gaps or
 * the number of carried-over entries. Times are Unix ms.
 * @typedef {object} FeedHealth
 * @property {'connecting' | 'live' | 'quiet' | 'reconnecting' | 'disconnected' | 'replay'} state
 * @property {string | null} symbol
 * @property {number} epoch transport connection: 0 for the first, one more after each reconnect
 * @property {number} reconnects
 * @property {number | null} connected_since
 * @property {number | null} last_frame_at
 * @property {number | null} frame_age_ms
 * @property {number | null} silent_ms while connected: ms without a frame on this connection
 * @property {number} fps
 * @property {number} gaps
 * @property {number | null} last_gap messages missed by the newest gap
 * @property {number} missed
 * @property {number | null} dropped_at
 * @property {number | null} next_attempt_ms
 * @property {number} carried
 * @property {CarriedEntry[]} carried_entries up to 1000, best prices first on each side
 * @property {number} [reordered] numbers that came late (within 2 s) and filled their place
 * @property {string | null} [last_error] the transport's newest error, as its log line reads
 * @property {number | null} [last_error_at] Unix ms of that error
 */

/**
 * heatmap-column: the whole book by price level, best price first on each
 * side, once per 100 ms once the page asked for them (set_heatmap_enabled).
 * @typedef {object} HeatmapColumn
 * @property {number} time ms since 1970 UTC (a replay's market time)
 * @property {number | null} best_bid
 * @property {number | null} best_ask
 * @property {number[]} bid_prices
 * @property {number[]} bid_sizes
 * @property {number[]} ask_prices
 * @property {number[]} ask_sizes
 */

/**
 * recording-state (and the replies of start_recording, stop_recording,
 * get_recording_state).
 * @typedef {object} RecordingState
 * @property {boolean} recording a file is being written now
 * @property {boolean} armed every connection is recorded
 * @property {string} path the file being written, or the last one
 * @property {number} bytes
 * @property {string | null} error why the last recording stopped by itself
 */

/**
 * replay-state (and the replies of get_replay_state and the replay
 * commands). Only `active` when no replay runs. Times are ms since 1970 UTC,
 * the recording's market time.
 * @typedef {object} ReplayState
 * @property {boolean} active
 * @property {string} [file]
 * @property {string} [symbol]
 * @property {number} [start_ms]
 * @property {number} [end_ms]
 * @property {number} [position_ms]
 * @property {boolean} [playing]
 * @property {number | 'max'} [speed]
 * @property {boolean} [finished]
 * @property {boolean} [link] the recorded connection at the position is up
 * @property {string | null} [error]
 */

/**
 * replay-seek: the view is rebuilt at a new time.
 * @typedef {object} ReplaySeek
 * @property {number} time_ms
 */

/**
 * The reply of get_state.
 * @typedef {object} State
 * @property {string | null} symbol
 * @property {boolean} connected
 * @property {number} depth
 * @property {number} ibkr_rows
 * @property {CompanyInfo | null} company_info
 * @property {boolean} stats_visible
 * @property {boolean} always_on_top
 */

/**
 * The reply of get_settings (an absent API key is "").
 * @typedef {object} Settings
 * @property {string} remote
 * @property {string} api_key
 * @property {string} protocol
 * @property {string} quic_url
 */

/**
 * The reply of get_prefs.
 * @typedef {object} Prefs
 * @property {boolean} heatmap
 * @property {number} big_print_size 0: automatic
 * @property {number} tape_min_size 0: every print
 * @property {number} [text_size] the page's text size in percent, 80-200 (100: as designed)
 * @property {boolean} [readable_ladder] dark bold venue text, tape text in the primary colour
 * @property {boolean} [tape_by_side] the tape coloured by the aggressor side instead of by tick
 * @property {boolean} [ladder_flow] the ladder's traded-volume and pulling/stacking columns
 * @property {number} [cvd_min_size] the filtered delta's minimum print size (0: the big-print size)
 */

export {};
