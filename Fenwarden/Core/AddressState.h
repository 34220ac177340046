#pragma once

// What is known of one watched site's exit address.

#include <variant>

#include "FilterExtension/Records/IPInfo.h"

namespace fenwarden {

struct AddressState {
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct Failed {
        bool operator==(const Failed&) const = default;
    };
    // The site cannot be reached without the secure connection.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    // The filter blocks the site.
    struct Closed {
        bool operator==(const Closed&) const = default;
    };

    std::variant<IPInfo, Checking, Failed, Unavailable, Closed> state{Checking{}};

    static AddressState found(IPInfo info) { return {std::move(info)}; }
    static AddressState checking() { return {Checking{}}; }
    static AddressState failed() { return {Failed{}}; }
    static AddressState unavailable() { return {Unavailable{}}; }
    static AddressState closed() { return {Closed{}}; }

    // The measured exit, in the found case.
    const IPInfo* info() const { return std::get_if<IPInfo>(&state); }

    bool operator==(const AddressState&) const = default;
};

}  // namespace fenwarden
