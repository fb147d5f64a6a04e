// Included before any boost.asio header of the ports.
//
// boost.asio's scheduler uses std::atomic_thread_fence, which GCC's ThreadSanitizer cannot
// model and warns about (-Wtsan) wherever asio's handlers are instantiated. The fences order
// nothing the mutexes around them do not already order, so the warning is switched off for the
// translation units that use asio. It is a file-wide setting on purpose: the warning appears
// where templates are instantiated, at the end of the unit, outside any push/pop pair.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif
