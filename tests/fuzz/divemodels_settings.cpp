// The settings and history readers of the ZAR dive computer models: byte 0 picks the model
// (0 Vk8, 1 Vk2e, 2 Vk5e, 3 Vk7m, 4 Vk2, 5 Vk5, 6 Vk7, 7 Brenth3, 8 Zantro; the value modulo 9),
// bytes 1 and 2 the count of device answers that follow (DiveFedFuzz.h: the personal
// information, the dive history and free-dive blocks), the rest is a settings document. The
// settings and the history are loaded, the loaded settings and the document saved.
#include "tests/fuzz/DiveModelsFed.h"

using namespace DiveFedFuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::array models = {fed<Vk8Device>(),  fed<Vk2eDevice>(), fed<Vk5eDevice>(),
                                      fed<Vk7mDevice>(), fed<Vk2>(),        fed<Vk5>(),
                                      fed<Vk7>(),        fed<Brenth3>(),    fed<Zantro>()};
    Input input;
    DiveModelBase* model = pick(models, data, size, input);
    if (!model)
        return 0;
    boost::property_tree::ptree settings;
    guarded([&] { model->loadSettings(settings); });
    boost::property_tree::ptree history;
    guarded([&] { model->loadHistory(history); });
    guarded([&] { model->saveSettings(settings); });
    boost::property_tree::ptree document;
    if (readDocument(input.document, document))
        guarded([&] { model->saveSettings(document); });
    return 0;
}
