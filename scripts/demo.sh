#!/usr/bin/env bash
# The main job: sets up the machine, builds the plug-in and its tools, installs the VST3 bundle
# for this user in ~/.vst3, writes a demo melody with its piano chords, and renders the melody
# through the installed bundle, once alone and once following the chords on the sidechain.
# The WAVs go to ./out (or $QUIRELLE_OUT); the build to build/ (or $QUIRELLE_BUILD_DIR).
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

built_bundle=$build_dir/plugin/Quirelle_artefacts/Release/VST3/Quirelle.vst3
render=$build_dir/tools/render/quirelle-render
make_demo=$build_dir/tools/make-demo/quirelle-make-demo
for f in "$built_bundle" "$render" "$make_demo"; do
    if [ ! -e "$f" ]; then
        echo "demo: the build did not produce $f" >&2
        exit 1
    fi
done

# Install: copy beside the old bundle first, then swap, so a failed copy leaves the old one.
install_dir=$HOME/.vst3
bundle=$install_dir/Quirelle.vst3
mkdir -p "$install_dir"
rm -rf "$install_dir/.Quirelle.vst3.new"
cp -R "$built_bundle" "$install_dir/.Quirelle.vst3.new"
rm -rf "$bundle"
mv "$install_dir/.Quirelle.vst3.new" "$bundle"

mkdir -p "$out_dir"
melody=$out_dir/demo-melody.wav
chords=$out_dir/demo-chords.wav
harmony=$out_dir/demo-harmony.wav
harmony_chords=$out_dir/demo-harmony-with-chords.wav
"$make_demo" "$melody" "$chords"

echo
echo "Rendering the melody through $bundle (default settings):"
"$render" "$melody" "$harmony" --bundle "$bundle" --status
echo "Rendering it again with the piano chords on the sidechain:"
"$render" "$melody" "$harmony_chords" --sidechain "$chords" --bundle "$bundle" --status

echo
echo "VST3 bundle installed: $bundle"
echo "Demo melody:           $melody"
echo "Piano chords:          $chords"
echo "Harmonised:            $harmony"
echo "Harmonised to chords:  $harmony_chords"
