<?php
// SPDX-License-Identifier: MIT
// Signs one request with Debian's php-oauth, for the gateway tests (test
// code only):
//   php peer_sign.php PLACEMENT METHOD URL CONSUMER_KEY CONSUMER_SECRET TOKEN TOKEN_SECRET
// PLACEMENT is header or query. Prints the URL to request and, on the next
// line, the Authorization header's value (empty for the query).
list(, $placement, $method, $url, $ck, $cs, $tk, $ts) = $argv;
$o = new OAuth($ck, $cs, OAUTH_SIG_METHOD_HMACSHA1, OAUTH_AUTH_TYPE_AUTHORIZATION);
$o->setToken($tk, $ts);
$header = $o->getRequestHeader($method, $url);
if ($placement === 'header') {
  echo $url, "\n", $header, "\n";
  exit(0);
}
// The same signed parameters in the query instead of the header: the
// signature base string does not depend on where they travel.
preg_match_all('/(oauth_[a-z_]+)="([^"]*)"/', $header, $m, PREG_SET_ORDER);
$query = array();
foreach ($m as $p) $query[] = $p[1] . '=' . $p[2];
echo $url, (strpos($url, '?') === false ? '?' : '&'), implode('&', $query), "\n\n";
