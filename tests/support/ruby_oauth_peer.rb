# SPDX-License-Identifier: MIT
# ruby-oauth (Debian's ruby-oauth) as a peer of the kelvorin interop tests
# (test code only). Reads one request a line from standard input, every
# field hex-encoded UTF-8, the fields separated by tabs, and answers one
# line each.
#
#   ruby_oauth_peer.rb check   method, URL, Authorization, Content-Type, body
#       -> "ok", or "bad " and ruby-oauth's base string: the parameters of
#          the query, a form body (decoded as forms are, by Ruby's CGI) and
#          the header (by OAuth::Helper.parse_header), signed and checked
#          by OAuth::Signature
#   ruby_oauth_peer.rb sign    method, URL, form body, placement (header,
#                              query or body), signature method
#       -> URL, Authorization, body, hex-encoded, tab-separated: what
#          Net::HTTP#oauth! sends
#
# Credentials: the ones of tests/test_interop.cpp.
require "cgi"
require "net/http"
require "oauth"
require "oauth/client/net_http"
require "oauth/request_proxy/mock_request"
require "uri"

CONSUMER_KEY = "interopConsumerKey0001"
CONSUMER_SECRET = "consumer secret&%+/="
TOKEN = "interopAccessToken0001"
TOKEN_SECRET = "token~secret:%20"

def text(field)
  [field].pack("H*").force_encoding("UTF-8")
end

def out(value)
  (value || "").unpack1("H*")
end

def add_form(params, form)
  CGI.parse(form).each do |name, values|
    (params[name] ||= []).concat(values.empty? ? [""] : values)
  end
end

def check(fields)
  method, url, authorization, content_type, body = fields.map { |f| text(f) }
  uri = URI.parse(url)
  params = {}
  add_form(params, uri.query) if uri.query
  if content_type.start_with?("application/x-www-form-urlencoded") && !body.empty?
    add_form(params, body)
  end
  unless authorization.empty?
    OAuth::Helper.parse_header(authorization).each do |name, value|
      (params[name] ||= []) << value unless name == "realm"
    end
  end
  base = url.split("?", 2)[0]
  request = OAuth::RequestProxy.proxy("method" => method, "uri" => base, "parameters" => params)
  ok = OAuth::Signature.verify(request, consumer_secret: CONSUMER_SECRET, token_secret: TOKEN_SECRET)
  ok ? "ok" : "bad " + request.signature_base_string
rescue StandardError => e
  "bad #{e.class}: #{e.message}"
end

def sign(fields)
  method, url, body, placement, sig_method = fields.map { |f| text(f) }
  uri = URI.parse(url)
  consumer = OAuth::Consumer.new(CONSUMER_KEY, CONSUMER_SECRET, site: "#{uri.scheme}://#{uri.host}",
                                 signature_method: sig_method)
  token = OAuth::AccessToken.new(consumer, TOKEN, TOKEN_SECRET)
  http = Net::HTTP.new(uri.host, uri.port)
  http.use_ssl = uri.scheme == "https"
  request = Net::HTTPGenericRequest.new(method, !body.empty? || placement == "body", true,
                                        uri.request_uri)
  unless body.empty? && placement != "body"
    request["Content-Type"] = "application/x-www-form-urlencoded"
    request.body = body
  end
  scheme = { "header" => :header, "query" => :query_string, "body" => :body }[placement]
  request.oauth!(http, consumer, token, scheme: scheme)
  sent = "#{uri.scheme}://#{uri.host}#{uri.port == uri.default_port ? "" : ":#{uri.port}"}" \
         "#{request.path}"
  [out(sent), out(request["Authorization"]), out(request.body)].join("\t")
end

mode = ARGV[0]
$stdout.sync = true
$stdin.each_line do |line|
  fields = line.chomp.split("\t", -1)
  puts(mode == "check" ? check(fields) : sign(fields))
end
