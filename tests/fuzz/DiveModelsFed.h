// A ZAR dive computer model (the real class) whose ZAR accessors answer from the fuzz input
// (DiveFedFuzz.h): the memory reads of the settings and history, and the mixture, diluent,
// set-point, tissue-setting and alarm records of the plans.
#pragma once

#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"
#include "tests/fuzz/DiveFedFuzz.h"

#include <array>
#include <memory>
#include <utility>

namespace DiveFedFuzz
{

template <class M> class FedModel : public M
{
  public:
    FedModel() : M(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::ZarHost>()) {}
    Answers answers;

    DeviceResult readEeprom(std::uint32_t, std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult writeEeprom(std::uint32_t, const std::uint8_t*, std::uint32_t) override
    {
        return answers.write();
    }
    DeviceResult readMixtures(std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult readDiluents(std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult readSetPoint(std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult readAlarms(std::uint8_t, std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult readTissueCalcSetting(std::uint8_t, std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult writeMixtures(const std::uint8_t*, std::uint32_t) override { return answers.write(); }
    DeviceResult writeDiluents(const std::uint8_t*, std::uint32_t) override { return answers.write(); }
    DeviceResult writeSetPoint(const std::uint8_t*, std::uint32_t) override { return answers.write(); }
    DeviceResult writeAlarms(std::uint8_t, const std::uint8_t*, std::uint32_t) override
    {
        return answers.write();
    }
    DeviceResult writeTissueCalcSetting(std::uint8_t, const std::uint8_t*, std::uint32_t) override
    {
        return answers.write();
    }
    DeviceResult writeDiveMode(std::uint8_t) override { return answers.write(); }
};

// The process's one model of class M, and its answers.
template <class M> std::pair<DiveModelBase*, Answers*> fed()
{
    static FedModel<M> model;
    return {&model, &model.answers};
}

// Splits the input and hands its answers to the model its first byte picks (modulo the count);
// null for an input too short.
template <std::size_t N>
DiveModelBase* pick(const std::array<std::pair<DiveModelBase*, Answers*>, N>& models,
                    const std::uint8_t* data, std::size_t size, Input& input)
{
    if (!split(data, size, input))
        return nullptr;
    const auto [model, answers] = models[input.pick % N];
    *answers = input.answers;
    return model;
}

} // namespace DiveFedFuzz
