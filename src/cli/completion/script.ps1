# powershell completion for ${NAME}
#
# Load it in the current session with:
#   ${NAME} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '${NAME}' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $line = $CommandAst.Extent.ToString()
    $cut = $CursorPosition - $CommandAst.Extent.StartOffset
    if ($cut -lt $line.Length) { $line = $line.Substring(0, [Math]::Max(0, $cut)) }
    $words = @($line -split '\s+' | Where-Object { $_ -ne '' })
    $program = $words[0]
    $last = $words.Count - 1
    if ($WordToComplete -ne '') { $last = $words.Count - 2 }
    $before = @()
    if ($last -ge 1) { $before = @($words[1..$last]) }
    $current = $WordToComplete
    # Older sessions drop empty arguments to programs; quote it for them.
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }
    $out = @(& $program ${REQ} @before $current 2>$null)
    if ($out.Count -eq 0) { return }
    if ($out[-1] -like ':*') { $out = @($out | Select-Object -SkipLast 1) }
    foreach ($entry in $out) {
        $parts = $entry -split "`t", 2
        $name = $parts[0]
        $desc = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') { $desc = $parts[1] }
        if ($name.StartsWith($WordToComplete)) {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
}
