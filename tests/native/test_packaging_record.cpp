#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Follows the record in section `name` of an ELF file to the text it refers to.
std::optional<std::string> recorded_text(std::vector<char> const& image, std::string_view name)
{
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    auto section = [&](std::size_t index) {
        Elf64_Shdr out;
        std::memcpy(&out, image.data() + header.e_shoff + index * header.e_shentsize, sizeof out);
        return out;
    };
    auto names = section(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        auto record = section(i);
        if (image.data() + names.sh_offset + record.sh_name != name || record.sh_size < 8)
            continue;
        std::int64_t distance;
        std::memcpy(&distance, image.data() + record.sh_offset, sizeof distance);
        auto address = record.sh_addr + static_cast<std::uint64_t>(distance);
        for (std::size_t k = 0; k < header.e_shnum; ++k) {
            auto holder = section(k);
            if (holder.sh_type == SHT_NOBITS || !(holder.sh_flags & SHF_ALLOC) || address < holder.sh_addr
                || address >= holder.sh_addr + holder.sh_size)
                continue;
            return std::string(image.data() + holder.sh_offset + (address - holder.sh_addr));
        }
    }
    return std::nullopt;
}

}

TEST(PackagingRecord, TheProgramFileNamesItsPackagingType)
{
    auto program = std::filesystem::path(VELMORA_TEST_BINARY_DIR) / ".." / ".." / "velmora-client";
    auto image = read_file(program);
    ASSERT_FALSE(image.empty()) << program << " is not built";
    EXPECT_EQ(recorded_text(image, ".pkgtype"), "MSI");
    EXPECT_EQ(recorded_text(image, ".no-such-section"), std::nullopt);
}
