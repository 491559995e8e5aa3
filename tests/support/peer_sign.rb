# SPDX-License-Identifier: MIT
# Signs one request with Debian's ruby-oauth, for the gateway tests (test
# code only):
#   ruby peer_sign.rb PLACEMENT METHOD URL CONSUMER_KEY CONSUMER_SECRET TOKEN TOKEN_SECRET
# PLACEMENT is header or query. Prints the URL to request and, on the next
# line, the Authorization header's value (empty for the query).
require 'oauth'
require 'oauth/client/net_http'
require 'uri'
placement, method, url, ck, cs, tk, ts = ARGV
u = URI.parse(url)
c = OAuth::Consumer.new(ck, cs, site: "#{u.scheme}://#{u.host}:#{u.port}")
t = OAuth::AccessToken.new(c, tk, ts)
klass = {'GET' => Net::HTTP::Get, 'DELETE' => Net::HTTP::Delete, 'HEAD' => Net::HTTP::Head}[method]
r = klass.new(u.request_uri)
http = Net::HTTP.new(u.host, u.port)
if placement == 'query'
  r.oauth!(http, c, t, {scheme: 'query_string'})
  puts "#{u.scheme}://#{u.host}:#{u.port}#{r.path}"
  puts ""
else
  r.oauth!(http, c, t)
  puts url
  puts r['Authorization']
end
