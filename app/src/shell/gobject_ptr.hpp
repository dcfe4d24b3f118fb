// An owning pointer to one GObject reference: the reference is dropped (g_object_unref) when the pointer
// goes, so no path forgets it.
#pragma once

#include <glib-object.h>

#include <memory>

namespace qv::shell {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Adopts the reference it is given: a new object's own, or one the caller took.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns a newly made widget: sinks its floating reference into a real one.
template <class T>
GObjectPtr<T> sink_floating(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

}  // namespace qv::shell
