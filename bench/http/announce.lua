-- wrk script: random announces over 1,000 torrents and 100,000 peers.
--
--   wrk -t2 -c64 -d10s --latency -s announce.lua http://127.0.0.1:6969 -- keep-alive
--   wrk -t2 -c32 -d10s --latency -s announce.lua http://127.0.0.1:6969 -- close
--
-- The script argument is the Connection header to send: "close" makes wrk open a new connection
-- for every request, "keep-alive" keeps each connection for many requests.
--
-- Peer p belongs to torrent p % 1000 and announces from port 10000 + p // 1000, so every torrent
-- has 100 peers told apart by peer id and by port; one peer in five is a seeder. A request takes
-- a random peer, asks for a compact list of 50 peers, and one request in twenty carries
-- event=started. Info hashes and peer ids are 20 bytes made by fixed formulas (run.py makes the
-- same ones for the warm-up and for trackers that need a whitelist). Responses that are not
-- 200 or that carry a failure reason are counted and printed with the results.

local TORRENTS = 1000
local PEERS = 100000

local floor = math.floor

local escapes = {}
for c = 0, 255 do
  escapes[string.char(c)] = string.format("%%%02X", c)
end

local function escape(bytes)
  return (bytes:gsub("[^%w%-%._~]", escapes))
end

local chars = {}
for c = 0, 255 do
  chars[c] = string.char(c)
end

local function info_hash(t)
  local b = {}
  for j = 0, 19 do
    b[j + 1] = chars[(t * 7919 + j * 104729 + t * j * 31 + 90) % 256]
  end
  b[1] = chars[floor(t / 256) % 256]
  b[2] = chars[t % 256]
  return table.concat(b)
end

local function peer_id(p)
  local b = {}
  for j = 8, 19 do
    b[j - 7] = chars[(p * 48271 + j * 16807 + p * j * 13) % 256]
  end
  b[1] = chars[floor(p / 65536) % 256]
  b[2] = chars[floor(p / 256) % 256]
  b[3] = chars[p % 256]
  return "-WK0001-" .. table.concat(b)
end

local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

-- Every peer's two requests, built once per thread so that request() only picks one.
local plain, started = {}, {}
-- Globals, so that done() can read them through thread:get().
failures, responses = 0, 0

function init(args)
  local connection = args[1] or "keep-alive"
  -- wrk.format once, for the request line's tail and the headers that follow every path.
  local marker = "/MARKER"
  local template = wrk.format("GET", marker, { ["Connection"] = connection })
  local head = template:sub(1, template:find(marker, 1, true) - 1)
  local tail = template:sub(template:find(marker, 1, true) + #marker)
  local hashes = {}
  for t = 0, TORRENTS - 1 do
    hashes[t] = escape(info_hash(t))
  end
  for p = 0, PEERS - 1 do
    local path = "/announce?info_hash=" .. hashes[p % TORRENTS] .. "&peer_id=" .. escape(peer_id(p))
      .. "&port=" .. (10000 + floor(p / TORRENTS)) .. "&uploaded=0&downloaded=0&left="
      .. ((p % 5 == 0) and "0" or "1048576") .. "&compact=1&numwant=50"
    plain[p] = head .. path .. tail
    started[p] = head .. path .. "&event=started" .. tail
  end
  math.randomseed(12345 + (thread_number or 0) * 7777)
end

function request()
  local p = math.random(0, PEERS - 1)
  if math.random(20) == 1 then
    return started[p]
  end
  return plain[p]
end

function response(status, headers, body)
  responses = responses + 1
  if status ~= 200 or body:find("failure reason", 1, true) then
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
