function yes = tarn_is_file(path)
%TARN_IS_FILE Whether PATH names a file, whatever its kind: exist gives a
%   MEX file or a Simulink model other codes than other files.
yes = exist(path, 'file') ~= 0 && exist(path, 'dir') == 0;
end
