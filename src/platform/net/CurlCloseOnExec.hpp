#pragma once
// Keeps libcurl's descriptors out of the programs a host starts. libcurl 7.88 opens its sockets
// and a multi handle's wake-up pair without close-on-exec; a program started meanwhile would hold
// the server's connection open (and could write into it) for as long as it runs.
#include <curl/curl.h>

namespace platform {

/// Sets the options under which every socket `easy` opens or accepts is close-on-exec. Called
/// again after each curl_easy_reset.
void curlCloseOnExec(CURL* easy);

/// curl_multi_init, with the handle's wake-up pair made close-on-exec.
CURLM* curlMultiCloseOnExec();

/// For an easy handle that curl_easy_perform drives: makes the multi handle that libcurl keeps
/// inside it for its performs now, with its wake-up pair close-on-exec. Called on a new handle,
/// before its options are set.
void curlEasyPerformCloseOnExec(CURL* easy);

} // namespace platform
