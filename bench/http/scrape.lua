-- wrk script: scrapes of one random torrent each over the benchmark's torrents (common.lua).
--
--   wrk -t4 -c64 -d10s --latency -s scrape.lua http://127.0.0.1:6969 -- keep-alive 100000 1000000
--
-- The arguments are those of announce.lua. Every torrent is expected to hold peers (run.py's
-- warm-up announces them all first), so a reply that is not 200 or whose "files" has no entry
-- ("8:complete") is counted as a failure and printed with the results.

dofile((debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "") .. "common.lua")

-- The escaped info hash of each torrent, made on first use and kept; request() joins it with
-- the rest of the request, as announce.lua does, so that both scripts cost the load generator
-- alike.
local hashes = lazy(function(t) return escape(info_hash(t)) end)
local head, tail
local torrents = 0

function init(args)
  local connection
  connection, torrents = shape(args)
  head, tail = request_template(connection)
  math.randomseed(54321 + (thread_number or 0) * 7777)
end

function request()
  return head .. "/scrape?info_hash=" .. hashes[math.random(0, torrents - 1)] .. tail
end

function response(status, headers, body)
  count(status == 200 and body:find("8:complete", 1, true) ~= nil)
end
