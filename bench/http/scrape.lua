-- wrk script: scrapes of random torrents over the benchmark's torrents (common.lua), one or
-- several info hashes a request.
--
--   wrk -t4 -c64 -d10s --latency -s scrape.lua http://127.0.0.1:6969 -- keep-alive 100000 1000000
--   wrk -t4 -c64 -d10s --latency -s scrape.lua http://127.0.0.1:6969 -- keep-alive 100000 1000000 64
--
-- The arguments are those of announce.lua and then the info hashes a scrape names (1 when left
-- out). The hashes of one scrape are those of torrents t, t + 1543, t + 2 * 1543, ... (modulo
-- the torrents) from a random t: all different while hashes * 1543 <= torrents, and spread
-- over the table rather than neighbours of one another. Every torrent is expected to hold peers
-- (run.py's warm-up announces them all first), so a reply that is not 200 or whose "files" has
-- not one entry ("8:complete") a hash is counted as a failure and printed with the results.

dofile((debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "") .. "common.lua")

-- The escaped info hash of each torrent, made on first use and kept; request() joins it with
-- the rest of the request, as announce.lua does, so that both scripts cost the load generator
-- alike.
local hashes = lazy(function(t) return escape(info_hash(t)) end)
local head, tail
local torrents, several = 0, 1
local STRIDE = 1543
local parts = {}

function init(args)
  local connection
  connection, torrents = shape(args)
  several = tonumber(args[4]) or 1
  head, tail = request_template(connection)
  math.randomseed(54321 + (thread_number or 0) * 7777)
end

function request()
  local first = math.random(0, torrents - 1)
  if several == 1 then
    return head .. "/scrape?info_hash=" .. hashes[first] .. tail
  end
  for k = 1, several do
    parts[k] = hashes[(first + (k - 1) * STRIDE) % torrents]
  end
  return head .. "/scrape?info_hash=" .. table.concat(parts, "&info_hash=", 1, several) .. tail
end

-- Entries of the reply's "files": each holds one "8:complete".
local function entries(body)
  local found, at = 0, 1
  while true do
    at = body:find("8:complete", at, true)
    if not at then
      return found
    end
    found, at = found + 1, at + 10
  end
end

function response(status, headers, body)
  count(status == 200 and entries(body) == several)
end
