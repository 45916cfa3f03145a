-- wrk script: random announces over the benchmark's torrents and peers (common.lua).
--
--   wrk -t2 -c64 -d10s --latency -s announce.lua http://127.0.0.1:6969 -- keep-alive
--   wrk -t2 -c32 -d10s --latency -s announce.lua http://127.0.0.1:6969 -- close
--   wrk -t4 -c64 -d10s --latency -s announce.lua http://127.0.0.1:6969 -- keep-alive 100000 1000000
--
-- The arguments are the Connection header to send ("close" makes wrk open a new connection for
-- every request, "keep-alive" keeps each connection for many requests), the number of torrents
-- (1,000 by default) and of peers (100,000). A request takes a random peer, asks for a compact
-- list of 50 peers, and one request in twenty carries event=started. Responses that are not 200
-- or that carry a failure reason are counted and printed with the results.

dofile((debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "") .. "common.lua")

local floor = math.floor

-- The escaped info hash of each torrent and peer id of each peer, made on first use and kept;
-- request() joins them with the rest of the request. (Whole requests for a million peers would
-- take hundreds of megabytes in each thread.)
local hashes = lazy(function(t) return escape(info_hash(t)) end)
local ids = lazy(function(p) return escape(peer_id(p)) end)
local head, tail
local torrents, peers = 0, 0

function init(args)
  local connection
  connection, torrents, peers = shape(args)
  head, tail = request_template(connection)
  math.randomseed(12345 + (thread_number or 0) * 7777)
end

function request()
  local p = math.random(0, peers - 1)
  return head .. "/announce?info_hash=" .. hashes[p % torrents] .. "&peer_id=" .. ids[p]
    .. "&port=" .. (10000 + floor(p / torrents)) .. "&uploaded=0&downloaded=0&left="
    .. ((p % 5 == 0) and "0" or "1048576") .. "&compact=1&numwant=50"
    .. ((math.random(20) == 1) and "&event=started" or "") .. tail
end

function response(status, headers, body)
  count(status == 200 and not body:find("failure reason", 1, true))
end
