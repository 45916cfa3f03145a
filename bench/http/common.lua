-- Shared by announce.lua and scrape.lua: the info hashes and peer ids of the benchmark, URL
-- escaping, the request template, and the failure count that done() prints with wrk's figures.
--
-- Both scripts take the same arguments after "--": the Connection header to send ("close" or
-- "keep-alive"), the number of torrents and the number of peers. Peer p belongs to torrent
-- p % torrents and announces from port 10000 + p // torrents, so the peers of a torrent are told
-- apart by peer id and by port; one peer in five is a seeder. Info hashes and peer ids are 20
-- bytes made by fixed formulas (run.py makes the same ones for the warm-up and for trackers that
-- need a whitelist).

local floor = math.floor

local escapes = {}
for c = 0, 255 do
  escapes[string.char(c)] = string.format("%%%02X", c)
end

function escape(bytes)
  return (bytes:gsub("[^%w%-%._~]", escapes))
end

local chars = {}
for c = 0, 255 do
  chars[c] = string.char(c)
end

-- The first three bytes are the torrent number, so up to 16,777,216 torrents differ.
function info_hash(t)
  local b = {}
  for j = 0, 19 do
    b[j + 1] = chars[(t * 7919 + j * 104729 + t * j * 31 + 90) % 256]
  end
  b[1] = chars[floor(t / 65536) % 256]
  b[2] = chars[floor(t / 256) % 256]
  b[3] = chars[t % 256]
  return table.concat(b)
end

function peer_id(p)
  local b = {}
  for j = 8, 19 do
    b[j - 7] = chars[(p * 48271 + j * 16807 + p * j * 13) % 256]
  end
  b[1] = chars[floor(p / 65536) % 256]
  b[2] = chars[floor(p / 256) % 256]
  b[3] = chars[p % 256]
  return "-WK0001-" .. table.concat(b)
end

-- A table whose entries are made by make(key) on first use. init() must stay short: wrk runs
-- the init of each thread in turn and starts the thread right after it, but counts the run time
-- from the start of the last one, so the requests an early thread sends while the next ones are
-- in init would swell requests/s.
function lazy(make)
  return setmetatable({}, {
    __index = function(entries, key)
      local value = make(key)
      rawset(entries, key, value)
      return value
    end,
  })
end

-- The script's arguments: connection header, torrents, peers; the fifth, when not empty, is an
-- Accept-Encoding header for every request (request_template).
local accept_encoding = ""

function shape(args)
  accept_encoding = args[5] or ""
  return args[1] or "keep-alive", tonumber(args[2]) or 1000, tonumber(args[3]) or 100000
end

-- What comes before and after the path of a request with `connection`, from one wrk.format.
-- (wrk.format leaves out the headers of wrk's -H when it is given headers of its own.)
function request_template(connection)
  local marker = "/MARKER"
  local headers = { ["Connection"] = connection }
  if accept_encoding ~= "" then headers["Accept-Encoding"] = accept_encoding end
  local template = wrk.format("GET", marker, headers)
  local at = template:find(marker, 1, true)
  return template:sub(1, at - 1), template:sub(at + #marker)
end

local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

-- Globals, so that done() can read them through thread:get().
failures, responses = 0, 0

-- Counts one response; `good` is false for a refused or wrong one.
function count(good)
  responses = responses + 1
  if not good then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local failed, answered = 0, 0
  for _, thread in ipairs(threads) do
    failed = failed + thread:get("failures")
    answered = answered + thread:get("responses")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d"
      .. " connect_errors=%d read_errors=%d write_errors=%d status_errors=%d timeouts=%d"
      .. " failures=%d responses=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, e.connect, e.read, e.write, e.status, e.timeout,
    failed, answered))
end
