#!/usr/bin/env bash
# The main job: sets up the machine, builds the plug-in and its tools, installs the VST3 and
# LV2 bundles for this user (~/.vst3, ~/.lv2), writes a demo melody in A major with its piano
# chords, and renders the melody through the installed bundles, once alone and once following
# the chords on the sidechain, with a picture of each performance. Then it tells what the
# plug-in found and where everything is.
# The WAVs and pictures go to ./out (or $QUIRELLE_OUT); the build to build/ (or
# $QUIRELLE_BUILD_DIR).
set -euo pipefail

caller_dir=$PWD
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
out_dir=${QUIRELLE_OUT:-out}
case $out_dir in
    /*) ;;
    *) out_dir=$caller_dir/$out_dir ;;
esac

cd "$repo_dir"
scripts/setup.sh
scripts/build.sh
build_dir=${QUIRELLE_BUILD_DIR:-build}
case $build_dir in
    /*) ;;
    *) build_dir=$repo_dir/$build_dir ;;
esac

artefacts=$build_dir/plugin/Quirelle_artefacts/Release
built_vst3=$artefacts/VST3/Quirelle.vst3
built_lv2=$artefacts/LV2/Quirelle.lv2
render=$build_dir/tools/render/quirelle-render
make_demo=$build_dir/tools/make-demo/quirelle-make-demo
for f in "$built_vst3" "$built_lv2" "$render" "$make_demo"; do
    if [ ! -e "$f" ]; then
        echo "demo: the build did not produce $f" >&2
        exit 1
    fi
done

# Installs bundle $1 into folder $2 for this user, replacing an older copy: the copy is made
# beside the old bundle first and then swapped in, so a failed copy leaves the old one.
install_bundle() {
    local built=$1 dir=$2
    local name
    name=$(basename "$built")
    mkdir -p "$dir"
    rm -rf "$dir/.$name.new"
    cp -R "$built" "$dir/.$name.new"
    rm -rf "${dir:?}/$name"
    mv "$dir/.$name.new" "$dir/$name"
    echo "$dir/$name"
}

echo
vst3=$(install_bundle "$built_vst3" "$HOME/.vst3")
echo "Installed the VST3 plug-in: $vst3"
lv2=$(install_bundle "$built_lv2" "$HOME/.lv2")
echo "Installed the LV2 plug-in:  $lv2"

mkdir -p "$out_dir"
melody=$out_dir/demo-melody.wav
chords=$out_dir/demo-chords.wav
harmony=$out_dir/demo-harmony.wav
harmony_chords=$out_dir/demo-harmony-with-chords.wav
plot=$out_dir/demo-harmony.png
plot_chords=$out_dir/demo-harmony-with-chords.png
report=$out_dir/demo-harmony-report.txt
report_chords=$out_dir/demo-harmony-with-chords-report.txt
"$make_demo" "$melody" "$chords"

echo
echo "Rendering the melody alone through the VST3 plug-in (default settings):"
"$render" "$melody" "$harmony" --bundle "$vst3" --report --plot "$plot" >"$report"
tail -n 1 "$report"
echo "Rendering it with the piano chords on the sidechain, through the LV2 plug-in:"
"$render" "$melody" "$harmony_chords" --sidechain "$chords" --bundle "$lv2" --report \
    --plot "$plot_chords" >"$report_chords"
tail -n 1 "$report_chords"

# What a render found, from its report: the status line every second of audio, then the
# summary. The fields of a status line are separated by three spaces.
describe() {
    awk -F '   ' '
        /^ *[0-9.]+ s  Key: / {
            time = $1; sub(/ s  Key: .*/, "", time); sub(/^ +/, "", time)
            key = $1; sub(/.*Key: /, "", key)
            if (learnt == "" && key != "learning...") learnt = time
            if ($2 ~ /^Chord: / && $2 != "Chord: -") {
                chord = substr($2, 8)
                if (chord != last) { chords = chords (chords == "" ? "" : " ") chord; last = chord }
            }
        }
        /^Rendered / {
            key = $2; sub(/^Key: /, "", key)
            lag = $NF; sub(/ ms$/, "", lag)
        }
        END {
            if (key == "learning...") printf "no key found yet"
            else printf "key %s (known after %s s)", key, learnt
            if (chords != "") printf "; chords on the sidechain: %s", chords
            printf "; the voices run %.1f ms behind the lead\n", lag
        }' "$1"
}

echo
echo "What the plug-in found:"
echo "  Melody alone:      $(describe "$report")"
echo "  With the chords:   $(describe "$report_chords")"

echo
echo "VST3 plug-in:             $vst3"
echo "LV2 plug-in:              $lv2"
echo "Demo melody:              $melody"
echo "Piano chords:             $chords"
echo "Harmonised:               $harmony"
echo "  its picture:            $plot"
echo "  status every second:    $report"
echo "Harmonised to the chords: $harmony_chords"
echo "  its picture:            $plot_chords"
echo "  status every second:    $report_chords"
