function cc = getCompilerConfigurations(language, list)
% Stands in for the host's mex.getCompilerConfigurations: the C++ compiler
% the test case plays as selected (empty when none is), with the properties
% the host documents (Name, Manufacturer, Language, Version, Location,
% ShortName).
global TARN_HOST
TARN_HOST.calls{end + 1} = struct('fn', 'mex.getCompilerConfigurations', 'args', {{language, list}}, 'pwd', pwd);
if ~strcmp(language, 'C++') || ~strcmp(list, 'Selected')
  error('mex.getCompilerConfigurations stand-in: only (''C++'', ''Selected'') is played, not (''%s'', ''%s'')', ...
        language, list);
end
cc = TARN_HOST.compiler;
end
