// The standalone application started as a user starts it, on a display with no audio device:
// its window shows the plug-in's controls and status line, and closing it (the window's close
// button, or Ctrl-C in the terminal it was started from) ends the program cleanly.

#include "tests/plugin/support/ToolTestSupport.h"

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <map>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quirelle
{
namespace
{
/** The few Xlib calls the test makes, loaded the way the framework loads them (the test
    executable does not link libX11). */
struct Xlib
{
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&XQueryTree) queryTree = nullptr;
    decltype(&XGetWMName) getWMName = nullptr;
    decltype(&XFree) free = nullptr;
    decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
    decltype(&XInternAtom) internAtom = nullptr;
    decltype(&XSendEvent) sendEvent = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XGetWindowProperty) getWindowProperty = nullptr;

    bool load()
    {
        void* x11 = dlopen("libX11.so.6", RTLD_LAZY);
        if (x11 == nullptr)
            return false;
        auto get = [x11](auto& fn, const char* name)
        {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(x11, name));
            return fn != nullptr;
        };
        return get(openDisplay, "XOpenDisplay") && get(closeDisplay, "XCloseDisplay") &&
               get(defaultRootWindow, "XDefaultRootWindow") && get(queryTree, "XQueryTree") &&
               get(getWMName, "XGetWMName") && get(free, "XFree") &&
               get(getWindowAttributes, "XGetWindowAttributes") && get(internAtom, "XInternAtom") &&
               get(sendEvent, "XSendEvent") && get(sync, "XSync") &&
               get(getWindowProperty, "XGetWindowProperty");
    }

    /** The process that says it owns `window` (its _NET_WM_PID), or 0. */
    long ownerOf(Display* display, Window window) const
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (getWindowProperty(display, window, internAtom(display, "_NET_WM_PID", False), 0, 1,
                              False, AnyPropertyType, &type, &format, &items, &remaining,
                              &data) == Success &&
            data != nullptr && format == 32 && items == 1)
            pid = *reinterpret_cast<const long*>(data);
        if (data != nullptr)
            free(data);
        return pid;
    }

    /** The first mapped top-level window called `title` that process `pid` owns, or 0. Other
        tests may show windows of the same name on the same display at the same time. */
    Window findWindow(Display* display, const char* title, long pid) const
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (queryTree(display, defaultRootWindow(display), &root, &parent, &children, &count) == 0)
            return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            // The framework names its windows in UTF-8, which XFetchName does not return.
            XTextProperty name{};
            XWindowAttributes attributes{};
            if (getWMName(display, children[i], &name) != 0 && name.value != nullptr)
            {
                if (std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title &&
                    getWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable && ownerOf(display, children[i]) == pid)
                    found = children[i];
                free(name.value);
            }
        }
        if (children != nullptr)
            free(children);
        return found;
    }

    /** What a window manager sends when the user clicks the window's close button. */
    void askToClose(Display* display, Window window) const
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = internAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(internAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        sendEvent(display, window, False, NoEventMask, &event);
        sync(display, False);
    }
};

bool haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

/** Pixels unlike the image's most common colour, and how many colours it holds. */
struct Coverage
{
    int differing = 0;
    int colours = 0;
};

Coverage coverage(const juce::Image& image)
{
    std::map<juce::uint32, int> counts;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ++counts[image.getPixelAt(x, y).getARGB()];
    int mostCommon = 0;
    for (const auto& [colour, count] : counts)
        mostCommon = std::max(mostCommon, count);
    return {image.getWidth() * image.getHeight() - mostCommon, static_cast<int>(counts.size())};
}

struct CloseCase
{
    const char* name;
    bool closeButton;     // else Ctrl-C (SIGINT), which the framework turns into a quit
    int windowX, windowY; // apart, as the cases may run at the same time on one display
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class StandaloneApp : public test::TempFolderTest, public testing::WithParamInterface<CloseCase>
{
protected:
    StandaloneApp() : TempFolderTest("quirelle-standalone-test") {}

    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_TRUE(folder.getChildFile("home").createDirectory());
    }
};

TEST_P(StandaloneApp, ShowsItsWindowWithoutAudioDeviceAndQuitsCleanly)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no display";
    const CloseCase& c = GetParam();
    Xlib x;
    ASSERT_TRUE(x.load());
    Display* display = x.openDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    struct CloseDisplay
    {
        Xlib& x;
        Display* display;
        ~CloseDisplay() { x.closeDisplay(display); }
    } closeDisplay{x, display};

    // A window manager creates the atoms of its close request when it starts, and the
    // framework looks them up only if they exist; on a bare X server the test creates them.
    x.internAtom(display, "WM_PROTOCOLS", False);
    x.internAtom(display, "WM_DELETE_WINDOW", False);
    x.sync(display, False);

    // A home of its own keeps the user's settings out, and the settings it writes in. No
    // sound card is offered: ALSA gets an empty configuration.
    const juce::File home = folder.getChildFile("home");
    const juce::File alsaConfig = folder.getChildFile("no-devices.conf");
    ASSERT_TRUE(alsaConfig.replaceWithText(""));
    // The application places its window where its settings say it was last.
    const juce::File settingsFile = home.getChildFile(".config/Quirelle.settings");
    ASSERT_TRUE(settingsFile.getParentDirectory().createDirectory());
    ASSERT_TRUE(settingsFile.replaceWithText(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"windowX\" "
        "val=\"" +
        juce::String(c.windowX) + "\"/>\n  <VALUE name=\"windowY\" val=\"" +
        juce::String(c.windowY) + "\"/>\n</PROPERTIES>\n"));
    const juce::File log = folder.getChildFile("app.log");
    test::Process app({QUIRELLE_STANDALONE},
                      {"HOME=" + home.getFullPathName().toStdString(),
                       "ALSA_CONFIG_PATH=" + alsaConfig.getFullPathName().toStdString()},
                      log, folder);
    ASSERT_TRUE(app.started());

    Window window = 0;
    for (int waited = 0; waited < 15000 && window == 0 && app.running(); waited += 50)
    {
        juce::Thread::sleep(50);
        window = x.findWindow(display, "Quirelle", app.id());
    }
    ASSERT_NE(window, 0u) << app.howItEnded() << "\n" << log.loadFileAsString();

    // The capture is retried until the controls have been painted.
    const juce::File artefacts(QUIRELLE_TEST_OUTPUT_DIR);
    ASSERT_TRUE(artefacts.createDirectory());
    const juce::File png =
        artefacts.getChildFile(juce::String("standalone-window-") + c.name + ".png");
    juce::Image shot;
    Coverage covered;
    for (int attempt = 0; attempt < 20 && covered.colours < 32; ++attempt)
    {
        juce::Thread::sleep(attempt == 0 ? 500 : 250);
        png.deleteFile();
        test::Process capture({"/usr/bin/import", "-window", std::to_string(window),
                               png.getFullPathName().toStdString()},
                              {}, folder.getChildFile("import.log"), folder);
        ASSERT_TRUE(capture.started());
        ASSERT_TRUE(capture.waitForExit(15000));
        ASSERT_EQ(capture.howItEnded(), "exit 0")
            << folder.getChildFile("import.log").loadFileAsString();
        shot = juce::ImageFileFormat::loadFrom(png);
        ASSERT_TRUE(shot.isValid()) << png.getFullPathName();
        covered = coverage(shot);
    }
    // The plug-in's 460 by 420 editor inside the application's frame; text and controls make
    // many colours and cover a good part of it.
    EXPECT_GE(shot.getWidth(), 460);
    EXPECT_GE(shot.getHeight(), 420);
    EXPECT_GE(covered.colours, 32);
    EXPECT_GT(covered.differing, shot.getWidth() * shot.getHeight() / 20);
    EXPECT_TRUE(app.running()) << app.howItEnded();

    if (c.closeButton)
        x.askToClose(display, window);
    else
        app.signal(SIGINT);
    ASSERT_TRUE(app.waitForExit(10000)) << "still running 10 s after being closed";
    EXPECT_EQ(app.howItEnded(), "exit 0") << log.loadFileAsString();
    EXPECT_TRUE(folder.findChildFiles(juce::File::findFiles, false, "core*").isEmpty());
    EXPECT_EQ(x.findWindow(display, "Quirelle", app.id()), 0u) << "the window outlived the program";

    // Closing went through the application's own shutdown: it wrote its settings, and the
    // close button also saved the plug-in's state.
    const juce::String settings = settingsFile.loadFileAsString();
    EXPECT_TRUE(settings.contains("<PROPERTIES>")) << settings;
    EXPECT_TRUE(settings.contains("name=\"windowX\" val=\"" + juce::String(c.windowX) + "\""))
        << settings;
    if (c.closeButton)
    {
        EXPECT_TRUE(settings.contains("name=\"filterState\"")) << settings;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StandaloneApp,
                         testing::Values(CloseCase{"CloseButton", true, 810, 20},
                                         CloseCase{"CtrlC", false, 810, 520}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace quirelle
