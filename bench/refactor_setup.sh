# Sourced by the eval benchmarks: builds, in the folder $work, the repository
# of a large refactor ($work/repo) and the homes of its three cases
# ($work/typical, $work/flood, $work/astgrep), each with a policy cache.
# Needs $here (the bench folder), $files and $lines.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
unset POSTHOG_WRITE_KEY PELMISTO_TOKEN PELMISTO_API_URL
repo="$work/repo"
mkdir -p "$repo" "$work/typical" "$work/flood" "$work/astgrep"
gen() { python3 "$here/refactor_repo.py" "$repo" "$work/typical" "$work/flood" "$work/astgrep" "$files" "$lines" "$1"; }
git -C "$repo" init -q -b main
git -C "$repo" config user.name Bench
git -C "$repo" config user.email bench@example.com
gen old
git -C "$repo" add -A
git -C "$repo" commit -q -m base
gen new
gen caches
