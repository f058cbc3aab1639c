/*
 * Gives the HTTP status codes as plain int constants and declares the lookup from a code to its
 * reason phrase.
 */
#pragma once
#include <string_view>

namespace vostrel::http {

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int code);

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusCreated = 201;
// By the HTTP standard a 204 response carries no body, and neither does a 304.
inline constexpr int kStatusNoContent = 204;
// A 206 answers a range request with part of the content; a range that cannot be met gets 416
// instead.
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;

}  // namespace vostrel::http
