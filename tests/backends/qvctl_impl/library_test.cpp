// The shared library as a whole: exactly the 62 exports in its dynamic symbol table, and
// a log core of its own that the host's level and sinks do not reach.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "EngineFixture.h"
#include "qvctl_impl/qvctl.h"

namespace {

// Defined symbols of global or weak binding and default or protected visibility.
std::set<std::string> exportedSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened reads as an empty image, so the result is an empty set and the
    // comparison in the test fails instead of header fields being read past the end.
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    // Only 64-bit images go on, because the casts below lay Elf64 structures over the raw bytes.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        // The dynamic symbol table is what the dynamic linker sees; names that stand only in the
        // ordinary symbol table are no exports and are left out.
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a symbol table section, sh_link is the index of the section with its strings, and
        // st_name below is an offset into that section.
        const Elf64_Shdr& strtab = sections[sections[i].sh_link];
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < count; ++k) {
            const Elf64_Sym& s = syms[k];
            const int bind = ELF64_ST_BIND(s.st_info);
            const int vis = ELF64_ST_VISIBILITY(s.st_other);
            // An undefined entry is a symbol the library imports, for example a libc function, so
            // it must not count as an export.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            // The name is read up to its terminating zero byte and copied, so the set does not
            // depend on image after the return.
            names.insert(image.data() + strtab.sh_offset + s.st_name);
        }
    }
    return names;
}

TEST(Library, ExportsExactlyTheApi) {
    const std::set<std::string> expected = {
        "qvctl_set_config_path", "qvctl_lib_terminate", "qvctl_lib_going_down", "qvctl_version", "qvctl_strerror",
        "qvctl_set_log_callback", "qvctl_set_engine_end_callback", "qvctl_take_last_failure", "qvctl_alloc", "qvctl_init", "qvctl_destroy", "qvctl_enable",
        "qvctl_is_enabled", "qvctl_process", "qvctl_flush", "qvctl_get_latency", "qvctl_runtime_parameters",
        "qvctl_bc_load_filter", "qvctl_bc_enable", "qvctl_bc_is_enabled", "qvctl_drc_load_filter",
        "qvctl_drc_enable", "qvctl_drc_is_enabled", "qvctl_sub_sampling_load_filter", "qvctl_sub_sampling_enable",
        "qvctl_sub_sampling_is_enabled", "qvctl_filter_loader_write", "qvctl_filter_loader_commit",
        "qvctl_filter_loader_cancel", "qvctl_filter_loader_invalidate", "qvctl_delay_set", "qvctl_delay_get",
        "qvctl_delay_enable", "qvctl_delay_is_enabled", "qvctl_gain_set", "qvctl_gain_get", "qvctl_gain_enable",
        "qvctl_gain_is_enabled", "qvctl_eq_set_coefficients", "qvctl_eq_get_num_sos", "qvctl_eq_enable",
        "qvctl_eq_is_enabled", "qvctl_input_delay_gain_set", "qvctl_input_delay_gain_get",
        "qvctl_input_delay_gain_enable", "qvctl_input_delay_gain_is_enabled", "qvctl_output_delay_gain_set",
        "qvctl_master_gain_set", "qvctl_master_gain_get", "qvctl_master_gain_range_get",
        "qvctl_measurement_mode_set", "qvctl_crossover_info_set", "qvctl_get_number_of_sections",
        "qvctl_get_channel_config_info", "qvctl_get_section_info", "qvctl_stimuli_start",
        "qvctl_stimuli_overlapped_start", "qvctl_stimuli_level_cal_start", "qvctl_stimuli_watchdog",
        "qvctl_stimuli_set_channel_atten", "qvctl_stimuli_get_channel_atten", "qvctl_stimuli_stop",
    };
    // A name listed twice would collapse in the set and leave fewer than 62, so a slip in the list
    // shows here, before the library is compared with it.
    ASSERT_EQ(expected.size(), 62u);
    // Set equality works both ways: an internal symbol that leaks out fails the test just as a
    // missing export does.
    EXPECT_EQ(exportedSymbols(QVCTL_IMPL_SO), expected);
}

struct Forwarded {
    int level;
    std::string text;
};
// Nothing clears this list, so the sizes checked below are running totals: 1 after the first
// library error, 2 after the second.
std::vector<Forwarded> g_forwarded;

// The text is copied into the entry, which therefore stays valid after the callback returns. The
// source file and line are dropped.
void collect(void*, int level, const char*, int, const char* text) { g_forwarded.push_back({level, text}); }

TEST(Library, LogCoreIsItsOwn) {
    testsupport::TempDir dir;
    dir.write("vantrel_log.json", R"({"level": "ERROR"})");
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", dir.path().string());
    // The host gets TRACE while the library reads ERROR from the directory above; with levels this
    // far apart, sharing in either direction would show.
    orvan::log::setLevel(orvan::log::TRACE);
    qvctltest::CaptureSink host_sink;

    ASSERT_EQ(qvctl_set_log_callback(&collect, nullptr), 0);
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::TRACE);  // the library's level did not reach the host

    // Without a property file the library logs INFO (below its level ERROR) and then ERROR.
    char buf[8];
    EXPECT_EQ(qvctl_version(buf, sizeof buf), QVDSP_GENERAL_FAILURE);
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].level, 5);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text free.
    EXPECT_EQ(g_forwarded[0].text.rfind("[qvctl_version]Setting 'cmd' not found", 0), 0u);

    // The host's level does not silence the library either.
    orvan::log::setLevel(orvan::log::OFF);
    EXPECT_EQ(qvctl_bc_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);
    ASSERT_EQ(g_forwarded.size(), 2u);
    EXPECT_EQ(g_forwarded[1].text, "[qvctl_bc_enable]Handle given is null");

    // Nothing of the library's reached the host's sinks, and the host's lines stay the host's.
    orvan::log::setLevel(orvan::log::TRACE);
    ORVAN_LOG_ERROR("host line");
    EXPECT_EQ(g_forwarded.size(), 2u);
    // The sink has been in place since before the first library call, so a single record means
    // that neither of the library's two error lines arrived here.
    ASSERT_EQ(host_sink.records().size(), 1u);
    EXPECT_EQ(host_sink.records()[0].message, "host line");
    orvan::log::setLevel(orvan::log::FATAL);
}

}  // namespace
