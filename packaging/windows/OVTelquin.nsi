; The Windows installer of OVTelquin, one script for both builds:
;
;   makensis -DVERSION=4.0.0.4 -DARCH=x86|x64 -DSTAGE=<folder> -DOUTFILE=<setup.exe> OVTelquin.nsi
;
; STAGE holds the stripped OVTelquin.exe, Telquin.dll and OrvaPrintV105.dll
; of one build (packaging/windows/CMakeLists.txt stages them). The x64
; installer is itself a 64-bit program, so it runs, and is tested, where
; only 64-bit Windows code runs; on 32-bit Windows the system refuses to
; start it.
;
; What it does, and the exit codes a roll-out script can branch on, are in
; README.md ("Installing on Windows"):
;   0  installed or uninstalled
;   1  cancelled by the user
;   2  an option with a value that cannot be used, or an unknown option
;   3  an older version over a newer one, refused (silent) or declined
;   4  the running agent did not end within three minutes
;   5  the other architecture's OVTelquin is installed
;   6  a file could not be written or removed
; Nothing is changed before the checks behind 2, 3, 4 and 5 have passed.

Unicode true
!if "${ARCH}" == "x64"
  Target amd64-unicode
!else if "${ARCH}" == "x86"
  Target x86-unicode
!else
  !error "ARCH must be x86 or x64"
!endif

; Same inputs, same bytes: solid LZMA is deterministic, and the files keep
; no dates (they get the time they are installed at).
SetCompressor /SOLID lzma
SetDateSave off
RequestExecutionLevel admin
; A file that cannot be written stops setup; it is never skipped, which
; would leave an installation half old, half new.
AllowSkipFiles off
ManifestSupportedOS all
ManifestDPIAware true

!define PRODUCT "OVTelquin"
!define PUBLISHER "OVTelquin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The agent's hidden main window: a dialog (class #32770) with this title.
; WM_CLOSE to it takes the agent's own stop path: a payment under way is
; answered and stored before the process ends.
!define AGENT_WINDOW_CLASS "#32770"
!define AGENT_WINDOW_TITLE "Orva Virtual Telquin"
; The longest a payment holds the agent (the terminal's 100-second wait
; and the exchange around it), with margin.
!define AGENT_END_WAIT_MS 180000
; Fixed places of the agent's settings and logs; the shortcuts start the
; agent in the settings folder, where it keeps its last reply.
!define SETTINGS_DIR "C:\OVVarsel"
!define LOG_DIR "C:\ORVAlog"
!define SETTINGS_FILE "${SETTINGS_DIR}\OVVARSEL.ini"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION} (${ARCH})"
InstallDir "$PROGRAMFILES\${PRODUCT}"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup (${ARCH})"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright OVTelquin"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "WinMessages.nsh"
!include "x64.nsh"

Var AgentWasRunning   ; 1 when setup ended a running agent
Var Upgrading         ; 1 when an installation is already there
Var OptWebMode        ; normalized option values; empty when not given
Var OptWsPort
Var OptAjaxPort
Var OptComPort
Var OptBaud
Var OptPrintStandIn   ; 1 with /PrintStandIn, 0 with /NoPrintStandIn, else empty
Var BadOption         ; the option that failed its check, and why
Var BadReason

!define MUI_ICON "${__FILEDIR__}\..\..\agent\resources\icons\app.ico"
!define MUI_UNICON "${__FILEDIR__}\..\..\agent\resources\icons\app.ico"
; Made from the application icon by scripts/make-icons.sh.
!define MUI_WELCOMEFINISHPAGE_BITMAP "${__FILEDIR__}\wizard.bmp"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNow)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgentFromFinish
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for systems in neither language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Korean"

!include "${__FILEDIR__}\texts.nsh"

; ---------------------------------------------------------------------------
; Ending a running agent, shared by setup and the uninstaller. Leaves
; $AgentWasRunning at 1 when there was one; sets the error flag when it
; did not end within AGENT_END_WAIT_MS (it is then left running: it may be
; in the middle of a payment).

!macro END_AGENT un
Function ${un}EndAgent
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $AgentWasRunning 0
  ClearErrors
  ${Do}
    FindWindow $0 "${AGENT_WINDOW_CLASS}" "${AGENT_WINDOW_TITLE}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    StrCpy $AgentWasRunning 1
    DetailPrint "$(EndingAgent)"
    StrCpy $1 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for it.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    ; Posted, not sent: a sent message waits for the agent's window
    ; procedure, which a box on its screen can hold up for ever; setup
    ; waits on the process instead, with a limit.
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0) i'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${AGENT_END_WAIT_MS}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
      ${If} $3 <> 0
        SetErrors
        ${Break}
      ${EndIf}
    ${Else}
      ; No handle to wait on: watch the window instead.
      StrCpy $3 0
      ${Do}
        Sleep 250
        IntOp $3 $3 + 250
        System::Call 'user32::IsWindow(p r0) i .r1'
        ${If} $1 = 0
        ${OrIf} $3 >= ${AGENT_END_WAIT_MS}
          ${Break}
        ${EndIf}
      ${Loop}
      ${If} $1 <> 0
        SetErrors
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro END_AGENT ""
!insertmacro END_AGENT "un."

; ---------------------------------------------------------------------------
; Command-line options. Every word of the command line must be one of
; these; an unknown word is refused rather than ignored, so that a typing
; error in a roll-out script cannot install with settings other than the
; ones it names.

; Strips leading zeros from $R0 and checks that it is 1 to 6 digits;
; $R1 = 1 when it is, with $R0 its decimal value.
Function DecimalValue
  StrCpy $R1 0
  ${If} $R0 == ""
    Return
  ${EndIf}
  ; "1": keep digits only.
  ${StrFilter} $R0 "1" "" "" $R4
  ${If} $R4 S!= $R0
    Return
  ${EndIf}
  StrLen $R2 $R0
  ; Leading zeros would make IntOp read the text as octal.
  ${DoWhile} $R2 > 1
    StrCpy $R4 $R0 1
    ${If} $R4 != "0"
      ${Break}
    ${EndIf}
    StrCpy $R0 $R0 "" 1
    IntOp $R2 $R2 - 1
  ${Loop}
  ${If} $R2 > 6
    Return
  ${EndIf}
  StrCpy $R1 1
FunctionEnd

; Takes one word of the command line ($R9).
Function TakeOption
  ; A roll-out tool may quote each word.
  StrCpy $R4 $R9 1
  StrCpy $R5 $R9 "" -1
  ${If} $R4 == "$\""
  ${AndIf} $R5 == "$\""
    StrCpy $R9 $R9 -1 1
  ${EndIf}
  ; The name is everything up to and including "=", if there is one.
  StrCpy $R5 $R9
  StrCpy $R6 ""
  StrLen $R2 $R9
  StrCpy $R3 0
  ${DoWhile} $R3 < $R2
    StrCpy $R4 $R9 1 $R3
    ${If} $R4 == "="
      IntOp $R3 $R3 + 1
      StrCpy $R5 $R9 $R3
      StrCpy $R6 $R9 "" $R3
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  StrCpy $R0 $R6

  ; NSIS's own: silent, no CRC check, the folder (which NSIS normally
  ; takes away before setup sees the line).
  ${If} $R9 S== "/S"
  ${OrIf} $R9 S== "/NCRC"
  ${OrIf} $R5 S== "/D="
    Return
  ${EndIf}
  ${If} $R9 == "/PrintStandIn"
    StrCpy $OptPrintStandIn 1
    Return
  ${ElseIf} $R9 == "/NoPrintStandIn"
    StrCpy $OptPrintStandIn 0
    Return
  ${ElseIf} $R5 == "/WebMode="
    Call DecimalValue
    ${If} $R1 = 1
    ${AndIf} $R0 <= 1
      StrCpy $OptWebMode $R0
      Return
    ${EndIf}
    StrCpy $BadReason "$(WebModeValues)"
  ${ElseIf} $R5 == "/WsPort="
  ${OrIf} $R5 == "/AjaxPort="
    Call DecimalValue
    ; The agent also listens on the port above this one.
    ${If} $R1 = 1
    ${AndIf} $R0 >= 1
    ${AndIf} $R0 <= 65534
      ${If} $R5 == "/WsPort="
        StrCpy $OptWsPort $R0
      ${Else}
        StrCpy $OptAjaxPort $R0
      ${EndIf}
      Return
    ${EndIf}
    StrCpy $BadReason "$(PortValues)"
  ${ElseIf} $R5 == "/ComPort="
    ; COM5 or 5, as the settings dialog names the port or stores it.
    StrCpy $R4 $R0 3
    ${If} $R4 == "COM"
      StrCpy $R0 $R0 "" 3
    ${EndIf}
    Call DecimalValue
    ${If} $R1 = 1
    ${AndIf} $R0 >= 1
    ${AndIf} $R0 <= 255
      StrCpy $OptComPort $R0
      Return
    ${EndIf}
    StrCpy $BadReason "$(ComPortValues)"
  ${ElseIf} $R5 == "/Baud="
    Call DecimalValue
    ; The rates the settings dialog offers.
    ${If} $R1 = 1
      ${If} $R0 == "9600"
      ${OrIf} $R0 == "19200"
      ${OrIf} $R0 == "38400"
      ${OrIf} $R0 == "57600"
      ${OrIf} $R0 == "115200"
        StrCpy $OptBaud $R0
        Return
      ${EndIf}
    ${EndIf}
    StrCpy $BadReason "$(BaudValues)"
  ${Else}
    StrCpy $BadReason "$(UnknownOption)"
  ${EndIf}
  ${If} $BadOption == ""
    StrCpy $BadOption $R9
  ${EndIf}
FunctionEnd

; Reads every word of the command line; $BadOption names the first that
; failed. Values hold no blanks, so words are split at blanks.
Function ReadOptions
  ${GetParameters} $R8
  StrLen $R7 $R8
  StrCpy $R3 0
  StrCpy $R9 ""
  ${Do}
    StrCpy $R4 $R8 1 $R3
    ${If} $R4 == " "
    ${OrIf} $R4 == ""
      ${If} $R9 != ""
        Push $R3
        Push $R7
        Push $R8
        Call TakeOption
        Pop $R8
        Pop $R7
        Pop $R3
        ${If} $BadOption != ""
          Return
        ${EndIf}
        StrCpy $R9 ""
      ${EndIf}
      ${If} $R3 >= $R7
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $R9 "$R9$R4"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
FunctionEnd

; ---------------------------------------------------------------------------

Function SkipFolderOnUpgrade
  ${If} $Upgrading = 1
    Abort
  ${EndIf}
FunctionEnd

; Starts the agent as the shortcuts do: in the settings folder.
Function StartAgent
  SetOutPath "${SETTINGS_DIR}"
  Exec '"$INSTDIR\OVTelquin.exe"'
FunctionEnd

Function StartAgentFromFinish
  ; An upgrade has started it again already.
  FindWindow $0 "${AGENT_WINDOW_CLASS}" "${AGENT_WINDOW_TITLE}"
  ${If} $0 = 0
    Call StartAgent
  ${EndIf}
FunctionEnd

; Stops setup with exit code 6 unless `file`, where it exists, can be
; written: a program that is still running, or a DLL that another program
; (a point-of-sale program calling Telquin.dll) holds loaded.
!macro CHECK_WRITABLE file
  ${If} ${FileExists} "${file}"
    ClearErrors
    FileOpen $0 "${file}" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "$(InUse)$\r$\n${file}" /SD IDOK
      SetErrorLevel 6
      Abort
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

; Fails the installation with exit code 6 when a file operation before it
; set the error flag.
!macro CHECK_WRITTEN what
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$(WriteFailed)$\r$\n${what}" /SD IDOK
    SetErrorLevel 6
    Abort
  ${EndIf}
!macroend

Section "$(SecProgramName)" SecProgram
  SectionIn RO
  Call EndAgent
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$(AgentDidNotEnd)" /SD IDOK
    SetErrorLevel 4
    Abort
  ${EndIf}

  !insertmacro CHECK_WRITABLE "$INSTDIR\OVTelquin.exe"
  !insertmacro CHECK_WRITABLE "$INSTDIR\Telquin.dll"
  ClearErrors
  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "${STAGE}\OVTelquin.exe"
  File "${STAGE}\Telquin.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro CHECK_WRITTEN "$INSTDIR"

  CreateDirectory "${SETTINGS_DIR}"
  CreateDirectory "${LOG_DIR}"
  !insertmacro CHECK_WRITTEN "${SETTINGS_DIR}, ${LOG_DIR}"

  ; Only the settings named on the command line; without any, an
  ; existing file is not touched at all.
  ${If} $OptWebMode != ""
    WriteINIStr "${SETTINGS_FILE}" "HTTP" "WebMode" $OptWebMode
  ${EndIf}
  ${If} $OptWsPort != ""
    WriteINIStr "${SETTINGS_FILE}" "HTTP" "ServerPortWebsocket" $OptWsPort
  ${EndIf}
  ${If} $OptAjaxPort != ""
    WriteINIStr "${SETTINGS_FILE}" "HTTP" "ServerPortAjax" $OptAjaxPort
  ${EndIf}
  ${If} $OptComPort != ""
    WriteINIStr "${SETTINGS_FILE}" "CAT" "CatComPort" $OptComPort
  ${EndIf}
  ${If} $OptBaud != ""
    WriteINIStr "${SETTINGS_FILE}" "CAT" "CatComBaud" $OptBaud
  ${EndIf}
  !insertmacro CHECK_WRITTEN "${SETTINGS_FILE}"

  ; For every user of the PC, started in the settings folder. A shortcut
  ; rather than the Run key: only a shortcut sets the folder the agent
  ; starts in, where it keeps orvaResult.txt.
  SetShellVarContext all
  SetOutPath "${SETTINGS_DIR}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\OVTelquin.exe" "" "$INSTDIR\OVTelquin.exe" 0
  CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\OVTelquin.exe" "" "$INSTDIR\OVTelquin.exe" 0
  !insertmacro CHECK_WRITTEN "$SMPROGRAMS, $SMSTARTUP"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\OVTelquin.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  !insertmacro CHECK_WRITTEN "HKLM\${UNINSTALL_KEY}"
SectionEnd

; $R0 = where the agent in $INSTDIR would find a print component other
; than the stand-in setup put there, or "" where it would find none. The
; agent loads it by file name: its own folder first, then the system's
; folders and the PATH, so a stand-in in the program folder would hide a
; component in any of those.
Function FindPrintComponent
  Push $R1
  StrCpy $R0 ""
  ${If} ${FileExists} "$INSTDIR\OrvaPrintV105.dll"
    ReadRegDWORD $R1 HKLM "${UNINSTALL_KEY}" "PrintStandIn"
    ${If} $R1 <> 1
      StrCpy $R0 "$INSTDIR\OrvaPrintV105.dll"
    ${EndIf}
  ${Else}
    ReadEnvStr $R1 PATH
    System::Call 'kernel32::SearchPathW(w "$SYSDIR;$WINDIR;$R1", w "OrvaPrintV105.dll", p 0, i ${NSIS_MAX_STRLEN}, w .R0, p 0) i .R1'
    ${If} $R1 = 0
      StrCpy $R0 ""
    ${EndIf}
  ${EndIf}
  Pop $R1
FunctionEnd

; The stand-in is for shops without a print component of their own. Setup
; records that it put the file there: only then does an upgrade replace it
; and the uninstaller remove it.
Section /o "$(SecPrintName)" SecPrint
  Call FindPrintComponent
  ${If} $R0 != ""
    DetailPrint "$(PrintKept) $R0"
    Return
  ${EndIf}
  ClearErrors
  SetOutPath "$INSTDIR"
  File "${STAGE}\OrvaPrintV105.dll"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "PrintStandIn" 1
  !insertmacro CHECK_WRITTEN "$INSTDIR\OrvaPrintV105.dll"
SectionEnd

Section "-Finish"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; An agent that was running before runs again, on the new files.
  ${If} $AgentWasRunning = 1
    Call StartAgent
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; Checks before anything is changed (they need the sections above).

; $PROGRAMFILES is the system's own Program Files folder for the 64-bit
; setup and the 32-bit one for the 32-bit setup, as each build needs.
Function .onInit
  !if "${ARCH}" == "x64"
    SetRegView 64
  !endif
  Call ReadOptions
  ${If} $BadOption != ""
    MessageBox MB_OK|MB_ICONSTOP "$(BadOptionText)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  ; The other architecture's installation shares the shortcuts, the
  ; settings and the ports: one of them at a time.
  StrCpy $R0 ""
  !if "${ARCH}" == "x64"
    SetRegView 32
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    SetRegView 64
  !else
    ${If} ${RunningX64}
      SetRegView 64
      ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      SetRegView 32
    ${EndIf}
  !endif
  ${If} $R0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$(OtherArchitecture)" /SD IDOK
    SetErrorLevel 5
    Quit
  ${EndIf}

  ; An upgrade goes into the folder of the installation it replaces.
  StrCpy $Upgrading 0
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $R0 != ""
  ${AndIf} ${FileExists} "$R0\OVTelquin.exe"
    StrCpy $Upgrading 1
    StrCpy $INSTDIR $R0
    ${VersionCompare} "$R1" "${VERSION}" $R2
    ; A silent setup has no one to ask.
    ${If} $R2 = 1
      ${If} ${Silent}
      ${OrIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "$(Downgrade)" IDNO`
        SetErrorLevel 3
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}

  ; The agent binds the print component for every message, payments
  ; included: where there is none, the stand-in is chosen unless the
  ; command line says otherwise.
  Call FindPrintComponent
  ${If} $OptPrintStandIn != 0
  ${AndIf} $R0 == ""
    SectionSetFlags ${SecPrint} ${SF_SELECTED}
  ${Else}
    SectionSetFlags ${SecPrint} 0
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------

Function un.onInit
  !if "${ARCH}" == "x64"
    SetRegView 64
  !endif
FunctionEnd

!macro UN_DELETE file
  Delete "${file}"
  ${If} ${FileExists} "${file}"
    MessageBox MB_OK|MB_ICONSTOP "$(RemoveFailed)$\r$\n${file}" /SD IDOK
    SetErrorLevel 6
    Abort
  ${EndIf}
!macroend

Section "Uninstall"
  Call un.EndAgent
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$(AgentDidNotEnd)" /SD IDOK
    SetErrorLevel 4
    Abort
  ${EndIf}

  ; Until the program's files are gone, the entry stays, so that a failed
  ; uninstall can be run again.
  !insertmacro UN_DELETE "$INSTDIR\OVTelquin.exe"
  !insertmacro UN_DELETE "$INSTDIR\Telquin.dll"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "PrintStandIn"
  ${If} $0 = 1
    !insertmacro UN_DELETE "$INSTDIR\OrvaPrintV105.dll"
  ${EndIf}

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The uninstaller cannot remove itself when run in place (_?=); the
  ; folder goes only when nothing else is left in it.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "$(KeptData)"
SectionEnd
