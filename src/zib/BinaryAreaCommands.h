// The front end's access to a device's named binary data areas (custom modes, satellite data,
// ...): list them, write a file into one, read one into a file; and the custom-mode command,
// which reads the "CustomModes" area and prints and stores it as the web service's JSON.
//
// Only the Zunt watch has a commander. A commander lives for one command and works on its
// device's own tree, into which init() puts the area list. Main thread only.
#pragma once

#include <string>

class EndDevice;
class ZuntDevice;

namespace Zib
{

// Fixed to int: a value outside the named ones is a valid, unknown command.
enum BinaryAreaCommand : int { BINARY_AREA_LIST = 0, BINARY_AREA_WRITE = 1, BINARY_AREA_READ = 2 };

enum BinaryAreaError {
    BINARY_AREA_NO_SUCH_AREA = 0,    // a write named an area the device does not list
    BINARY_AREA_TRANSFER_FAILED = 1, // writing or reading the area or its file failed
};

class BinaryAreaCommander
{
  public:
    virtual ~BinaryAreaCommander() = default;
    // Prints the area table on standard output; true.
    virtual bool print() = 0;
    // Marks the area for writing from `file`; with `save` also writes every marked area.
    virtual bool write(const std::string& name, const std::string& file, bool save) = 0;
    virtual bool read(const std::string& name, const std::string& file) = 0;
    // Fetches the area list; false (logged) when the device cannot give it.
    virtual bool init() = 0;

    void setError(BinaryAreaError error)
    {
        mError = error;
        mHasError = true;
    }
    bool hasError() const { return mHasError; }
    BinaryAreaError error() const { return mError; }

    // A commander for the device (the caller owns it), or null for a device without one or
    // whose area list cannot be fetched.
    static BinaryAreaCommander* createForEndDevice(EndDevice* device);

    // Writes `input`'s bytes behind their count (u32, little-endian) into `output`, or over
    // `input` when `output` is empty. False when `input` cannot be read or the write fails.
    static bool addSize(const std::string& input, const std::string& output);

  private:
    BinaryAreaError mError = BINARY_AREA_NO_SUCH_AREA;
    bool mHasError = false;
};

class ZuntBinaryAreaCommander : public BinaryAreaCommander
{
  public:
    // `device` must outlive the commander.
    explicit ZuntBinaryAreaCommander(ZuntDevice* device) : mDevice(device) {}
    bool print() override;
    bool write(const std::string& name, const std::string& file, bool save) override;
    bool read(const std::string& name, const std::string& file) override;
    bool init() override;

  private:
    ZuntDevice* mDevice;
};

} // namespace Zib

// A commander for the current device (waits for one); null when there is none.
Zib::BinaryAreaCommander* create_binary_area_commander();
// 0 when the command's operation succeeded (any value other than the three runs nothing).
int binary_area_command(Zib::BinaryAreaCommand command);
int convert_custommode_binary2json();
