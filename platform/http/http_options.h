// Request options and the HTTP error category of the web transport.
//
// This is the small HTTP client kit the transport (src/REST) is written against. It has two
// parts, both free of any network code:
//
//  - urdl::option_set: a typed container of request options. It holds at most one value of each
//    option kind and answers an empty value for a kind that was never set.
//  - urdl::http::error_category(): the error category that carries HTTP outcomes in a
//    boost::system::error_code (name "HTTP", value the status number, message the reason phrase).
//
// Threading: an option_set is a plain value. Distinct sets may be used from distinct threads at
// once; one set must not be written while another thread reads it. The error category is a
// process-wide constant and may be used from any thread.
#pragma once

#include <any>
#include <map>
#include <string>
#include <typeindex>
#include <utility>

#include <boost/system/error_code.hpp>

namespace urdl
{

namespace detail
{

// The common shape of every text-valued option kind: a text that is empty when not given.
template <typename Tag> class text_option
{
  public:
    // An empty option: the kind counts as "not set" wherever the transport reads it.
    text_option() = default;
    explicit text_option(std::string value) : mValue(std::move(value)) {}

    // The text; empty for an option that was never given a value. Never throws.
    const std::string& value() const noexcept { return mValue; }
    void value(std::string v) { mValue = std::move(v); }
    bool empty() const noexcept { return mValue.empty(); }

  private:
    std::string mValue;
};

} // namespace detail

namespace http
{
struct user_agent_tag;
struct request_content_type_tag;
struct request_content_tag;

// Text put in the "User-Agent" header (followed by one blank and the library user agent).
using user_agent = detail::text_option<user_agent_tag>;
// Value of the "Content-Type" header.
using request_content_type = detail::text_option<request_content_type_tag>;
// The request body, taken as exact bytes: a std::string may hold any byte, NUL included.
using request_content = detail::text_option<request_content_tag>;
} // namespace http

namespace ssl
{
struct ca_file_tag;
// Path of a PEM file holding the certificate authorities a TLS peer must chain to, used in place
// of the system's store. Peer and host-name verification stay on whatever this holds; this is how
// a test trusts its own authority.
using ca_file = detail::text_option<ca_file_tag>;
} // namespace ssl

// A typed container of options: at most one value per option kind.
//
// Copying a set copies every value it holds. Never throws except std::bad_alloc.
class option_set
{
  public:
    option_set() = default;

    // Stores `option` as the value of its kind, replacing an earlier value of that kind.
    template <typename Option> void set_option(const Option& option) { mValues[typeid(Option)] = option; }

    // The value of the kind `Option`, or a default-constructed (empty) option when that kind was
    // never set or was cleared.
    template <typename Option> Option get_option() const
    {
        auto it = mValues.find(typeid(Option));
        if (it == mValues.end())
            return Option();
        return std::any_cast<const Option&>(it->second);
    }

    // Forgets the value of the kind `Option`; a later get_option answers an empty option.
    template <typename Option> void clear_option() { mValues.erase(typeid(Option)); }

    // Number of kinds that hold a value (also counts kinds set to an empty value).
    std::size_t size() const noexcept { return mValues.size(); }

  private:
    std::map<std::type_index, std::any> mValues;
};

namespace http
{

// The category of HTTP outcomes: name() is "HTTP", an error value is the HTTP status number and
// message(status) the standard reason phrase of that status ("OK", "Created", "Not Found", ...),
// or "Unknown status" for a number without one. Thread-safe; lives for the whole process.
const boost::system::error_category& error_category() noexcept;

// An error_code in error_category() with the status number as its value.
boost::system::error_code make_error_code(int status) noexcept;

// The standard reason phrase of a status number; "Unknown status" for a number without one.
const char* reason_phrase(int status) noexcept;

} // namespace http

} // namespace urdl
