function p = tarn_package(caller)
%TARN_PACKAGE Where the parts of the unpacked tarn package are, and the
%   system this MATLAB builds MEX files for; CALLER names the script in the
%   message when tarn has nothing for this system.
%   P.real_host  this folder, real-host: the sources, CanAdapter.lib, the scripts
%   P.root       the package's top folder (bin, examples, stand-in on Windows)
%   P.built      real-host/built, where tarn_build puts the blocks: a folder
%                of their own, since bin holds deliverables of the same names
%                that run under tarnsim only
%   P.ext        the MEX files' extension without its dot (mexext)
%   P.system     'Windows' or 'Linux'

p.real_host = fileparts(fileparts(mfilename('fullpath')));
p.root = fileparts(p.real_host);
p.built = fullfile(p.real_host, 'built');
p.ext = mexext;
switch p.ext
  case 'mexw64'
    p.system = 'Windows';
  case 'mexa64'
    p.system = 'Linux';
  otherwise
    error('tarn:system', ['%s: tarn''s blocks are built for 64-bit Windows (mexw64) and 64-bit Linux ' ...
          '(mexa64); this MATLAB builds MEX files of the kind %s, for which tarn has no adapter library.'], ...
          caller, p.ext);
end
end
