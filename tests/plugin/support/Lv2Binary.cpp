/*
 * Loads the plug-in's shared library and drives one instance of it through the LV2 C interface.
 * The descriptor found by Lv2Binary lies inside that library, so the Lv2Binary must outlive each
 * Lv2Plugin made from it. An instance goes through instantiate, connect_port, activate, run,
 * deactivate and cleanup in that order; connect, activate and run use the handle unchecked, so
 * valid() has to be true first.
 */
#include "tests/plugin/support/Lv2Binary.h"

#include <dlfcn.h>

namespace quirelle::test
{

Lv2Binary::Lv2Binary()
{
    const std::string path = std::string(QUIRELLE_LV2_BUNDLE) + "/Quirelle.so";
    // RTLD_NOW resolves the library's symbols here, so a missing one fails the load with a dlerror
    // text.
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        failure = dlerror();
        return;
    }
    using Entry = const LV2_Descriptor* (*)(std::uint32_t);
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "lv2_descriptor"));
    if (entry == nullptr)
    {
        failure = path + " exports no lv2_descriptor";
        return;
    }
    for (std::uint32_t i = 0; const LV2_Descriptor* d = entry(i); ++i)
        if (std::string(d->URI) == QUIRELLE_LV2_URI)
            desc = d;
    if (desc == nullptr)
        failure = path + " has no descriptor for " + QUIRELLE_LV2_URI;
}

Lv2Binary::~Lv2Binary()
{
    if (library != nullptr)
        dlclose(library);
}

Lv2Plugin::Lv2Plugin(const Lv2Binary& binary, double sampleRate) : desc(binary.descriptor())
{
    if (desc == nullptr)
        return;
    const LV2_Feature* const features[] = {nullptr};
    handle = desc->instantiate(desc, sampleRate, QUIRELLE_LV2_BUNDLE, features);
    if (handle == nullptr)
        return;
    // Control i goes to port 6 + i, so controls[3], the blend, is port 9. The plug-in holds these
    // addresses, so the arrays must stay put while it lives.
    for (std::uint32_t i = 0; i < controls.size(); ++i)
        desc->connect_port(handle, Lv2Ports::firstControl + i, &controls[i]);
    for (std::uint32_t i = 0; i < outputs.size(); ++i)
        desc->connect_port(handle, Lv2Ports::statusKey + i, &outputs[i]);
}

Lv2Plugin::~Lv2Plugin()
{
    if (handle == nullptr)
        return;
    // LV2 pairs deactivate with an earlier activate and wants it before cleanup.
    if (active && desc->deactivate != nullptr)
        desc->deactivate(handle);
    desc->cleanup(handle);
}

void Lv2Plugin::connect(std::uint32_t port, void* data) { desc->connect_port(handle, port, data); }

void Lv2Plugin::activate()
{
    if (desc->activate != nullptr)
        desc->activate(handle);
    active = true;
}

void Lv2Plugin::run(std::uint32_t samples) { desc->run(handle, samples); }

} // namespace quirelle::test
